"""The wheel alone renders; the README's example runs as written; the command line."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import quillmark


def test_a_wheel_installed_with_nothing_else_renders(pdfs, tmp_path):
    # A fresh environment that sees nothing of the system's packages, run
    # with this tree and the build tree hidden under empty folders.
    venv = tmp_path / "alone"
    subprocess.run([os.environ["QUILLMARK_TEST_PYTHON"], "-m", "venv", str(venv)], check=True, timeout=120)
    subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
                    os.environ["QUILLMARK_TEST_WHEEL"]], check=True, timeout=120)
    shutil.copy(pdfs / "sample.pdf", tmp_path / "in.pdf")
    program = ("import quillmark, sys\n"
               "with quillmark.Renderer() as r:\n"
               "    page = r.open('in.pdf').render(2)\n"
               "    sys.stdout.buffer.write(page.png)\n"
               "print(open('/proc/self/maps').read(), file=sys.stderr)\n")
    hide = " && ".join("{ [ ! -d '%s' ] || mount -t tmpfs none '%s'; }" % (path, path)
                       for path in os.environ["QUILLMARK_TEST_HIDE"].split(":"))
    result = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                             hide + ' && exec "$0" -c "$1"', str(venv / "bin" / "python"), program],
                            cwd=tmp_path, capture_output=True, timeout=120,
                            env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert result.stdout == quillmark.Renderer().open(pdfs / "sample.pdf").render(2).png
    assert str(venv) + "/lib/python" in result.stderr.decode()


def test_the_package_is_typed_and_versioned_with_its_library():
    package = Path(quillmark.__file__).parent
    assert (package / "py.typed").exists()
    import ctypes
    import importlib.metadata

    version = ctypes.CDLL(quillmark.library_path()).qm_version()
    assert quillmark.__version__ == "%d.%d.%d" % (version >> 16, (version >> 8) & 0xFF, version & 0xFF)
    assert importlib.metadata.version("quillmark") == quillmark.__version__


def test_the_readme_example_runs_as_written(pdfs, tmp_path):
    readme = Path(os.environ["QUILLMARK_TEST_README"]).read_text()
    section = readme.split("## From Python", 1)[1]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    shutil.copy(pdfs / "sample.pdf", tmp_path / "in.pdf")
    result = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "3"
    assert (tmp_path / "p1.png").read_bytes().startswith(b"\x89PNG")
    assert (tmp_path / "p1.jpg").read_bytes().startswith(b"\xff\xd8\xff")


def test_the_command_line(renderer, pdfs, tmp_path):
    result = subprocess.run([sys.executable, "-m", "quillmark", str(pdfs / "sample.pdf"), "--pages", "2-4",
                             "--out", str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert "page 4: past the end" in result.stderr
    expected = renderer.open(pdfs / "sample.pdf")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["page-2.png", "page-3.png"]
    for number in (2, 3):
        assert (tmp_path / ("page-%d.png" % number)).read_bytes() == expected.render(number).png
