// Completes a PDFium build for the worker's binding: the library itself gets
// the entry points it lacks, as stand-ins that report failure, so that it is
// loaded straight from its file, with every name the worker binds defined in
// that one file under one digest.
//
// The edit adds; it shifts nothing. Every byte of the input keeps its offset
// and its value, except:
//   - the program header table, rewritten in place: its PT_PHDR entry becomes
//     a read-only PT_LOAD at the end of the file (a shared library needs no
//     PT_PHDR: the loader finds the table in its first loadable segment, which
//     maps the file from offset 0), and the entries keep their order
//     otherwise, the new PT_LOAD after the last one;
//   - the dynamic section's pointers to the symbol table, its version table,
//     its GNU hash table and its string table, which now point at copies in
//     the new segment that hold the new names too;
//   - those four tables' section headers, in place, so readelf and nm read
//     what the loader reads;
//   - the stand-ins' code, 8 bytes each, written into zero padding of the
//     executable segment that no section covers.
// The build-id, every relocation, BIND_NOW and the RELRO segment stay as
// they are, so crash frames inside PDFium keep mapping to its symbols.
//
// A new name is added to the GNU hash table without renumbering any symbol
// (relocations name symbols by number): its bucket's chain is copied to the
// end of the symbol table, followed by the new name, and the bucket points at
// the copy. The old entries stay, reachable by number but no longer by name.
//
// Usage: complete-pdfium --names NAMES.inc [--stand-in NAME]... INPUT OUTPUT
//   NAMES.inc  the binding's list: PDFIUM_CALLED(name) or PDFIUM_OTHER(name)
//   --stand-in a name the build lacks that gets a stand-in returning 0; only
//              names the worker binds but never calls (PDFIUM_OTHER)
// Every other name of the list must be a function the build defines. The
// result is checked by looking up every name through its new hash table.
#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "complete-pdfium: %s\n", message.c_str());
  std::exit(1);
}

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) fail("cannot read " + path);
  return bytes;
}

// Names from the binding's list, and whether the worker calls each.
std::map<std::string, bool> read_names(const std::string& path) {
  const auto bytes = read_file(path);
  const std::string text(bytes.begin(), bytes.end());
  std::map<std::string, bool> names;
  for (const auto& [marker, called] : {std::pair{"PDFIUM_CALLED(", true}, std::pair{"PDFIUM_OTHER(", false}}) {
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      // A marker inside a comment or a #define line is not an entry.
      const std::size_t line = text.rfind('\n', at) + 1;
      if (text.compare(line, 2, "//") == 0 || text[line] == '#') continue;
      const std::size_t begin = at + std::strlen(marker);
      const std::size_t end = text.find(')', begin);
      if (end == std::string::npos) fail("unterminated entry in " + path);
      names.emplace(text.substr(begin, end - begin), called);
    }
  }
  if (names.empty()) fail("no names in " + path);
  return names;
}

// Typed reads and writes at file offsets, checked against the file's size.
class File {
 public:
  explicit File(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  template <class T>
  T get(std::uint64_t offset) const {
    check(offset, sizeof(T));
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  template <class T>
  void put(std::uint64_t offset, const T& value) {
    check(offset, sizeof(T));
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
  }
  std::span<const std::uint8_t> span(std::uint64_t offset, std::uint64_t size) const {
    check(offset, size);
    return {bytes_.data() + offset, static_cast<std::size_t>(size)};
  }
  std::span<std::uint8_t> span(std::uint64_t offset, std::uint64_t size) {
    check(offset, size);
    return {bytes_.data() + offset, static_cast<std::size_t>(size)};
  }
  std::uint64_t size() const { return bytes_.size(); }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  void check(std::uint64_t offset, std::uint64_t size) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      fail("reference past the end of the file at " + hex(offset));
    }
  }
  std::vector<std::uint8_t> bytes_;
};

std::uint32_t gnu_hash(std::string_view name) {
  std::uint32_t h = 5381;
  for (const char c : name) h = h * 33 + static_cast<std::uint8_t>(c);
  return h;
}

struct GnuHash {
  std::uint32_t nbuckets = 0;
  std::uint32_t symoffset = 0;
  std::uint32_t bloom_shift = 0;
  std::vector<std::uint64_t> bloom;
  std::vector<std::uint32_t> buckets;
  std::vector<std::uint32_t> chain;  // for symbols symoffset and up

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    const auto append = [&out](const void* data, std::size_t size) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      out.insert(out.end(), p, p + size);
    };
    const std::uint32_t header[4] = {nbuckets, symoffset, static_cast<std::uint32_t>(bloom.size()), bloom_shift};
    append(header, sizeof header);
    append(bloom.data(), bloom.size() * sizeof(std::uint64_t));
    append(buckets.data(), buckets.size() * sizeof(std::uint32_t));
    append(chain.data(), chain.size() * sizeof(std::uint32_t));
    return out;
  }

  void add_to_bloom(std::uint32_t h) {
    std::uint64_t& word = bloom[(h / 64) % bloom.size()];
    word |= std::uint64_t{1} << (h % 64);
    word |= std::uint64_t{1} << ((h >> bloom_shift) % 64);
  }
};

struct Dynamic {
  std::uint64_t offset = 0;  // of the dynamic section in the file
  std::map<std::int64_t, std::uint64_t> entry_at;  // tag -> file offset of its entry
};

class Image {
 public:
  explicit Image(File file) : file_(std::move(file)) {
    header_ = file_.get<Elf64_Ehdr>(0);
    if (std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0 || header_.e_ident[EI_CLASS] != ELFCLASS64 ||
        header_.e_ident[EI_DATA] != ELFDATA2LSB || header_.e_type != ET_DYN || header_.e_machine != EM_X86_64) {
      fail("not a 64-bit little-endian x86-64 shared library");
    }
    if (header_.e_phentsize != sizeof(Elf64_Phdr)) fail("unexpected program header size");
    for (std::uint64_t i = 0; i < header_.e_phnum; ++i) {
      phdrs_.push_back(file_.get<Elf64_Phdr>(header_.e_phoff + i * sizeof(Elf64_Phdr)));
    }
    if (header_.e_shoff == 0 || header_.e_shentsize != sizeof(Elf64_Shdr)) fail("no section headers");
    for (std::uint64_t i = 0; i < header_.e_shnum; ++i) {
      shdrs_.push_back(file_.get<Elf64_Shdr>(header_.e_shoff + i * sizeof(Elf64_Shdr)));
    }
    read_dynamic();
  }

  File& file() { return file_; }
  const std::vector<Elf64_Phdr>& phdrs() const { return phdrs_; }
  const std::vector<Elf64_Shdr>& shdrs() const { return shdrs_; }
  const Elf64_Ehdr& header() const { return header_; }

  // The file offset of [vaddr, vaddr + size), which a loadable segment must
  // map from the file.
  std::uint64_t offset_of(std::uint64_t vaddr, std::uint64_t size) const {
    for (const Elf64_Phdr& p : phdrs_) {
      if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && size <= p.p_filesz &&
          vaddr - p.p_vaddr <= p.p_filesz - size) {
        return p.p_offset + (vaddr - p.p_vaddr);
      }
    }
    fail("address " + hex(vaddr) + " is not mapped from the file");
  }

  bool has(std::int64_t tag) const { return dynamic_.entry_at.contains(tag); }
  std::uint64_t value(std::int64_t tag) const {
    const auto it = dynamic_.entry_at.find(tag);
    if (it == dynamic_.entry_at.end()) fail("no dynamic entry " + std::to_string(tag));
    return file_.get<Elf64_Dyn>(it->second).d_un.d_val;
  }
  void set_value(std::int64_t tag, std::uint64_t value) {
    Elf64_Dyn entry = file_.get<Elf64_Dyn>(dynamic_.entry_at.at(tag));
    entry.d_un.d_val = value;
    file_.put(dynamic_.entry_at.at(tag), entry);
  }

  GnuHash gnu_hash_table(std::uint32_t* symbol_count) const {
    GnuHash table;
    const std::uint64_t at = offset_of(value(DT_GNU_HASH), 16);
    table.nbuckets = file_.get<std::uint32_t>(at);
    table.symoffset = file_.get<std::uint32_t>(at + 4);
    const std::uint32_t bloom_size = file_.get<std::uint32_t>(at + 8);
    table.bloom_shift = file_.get<std::uint32_t>(at + 12);
    if (table.nbuckets == 0 || bloom_size == 0 || (bloom_size & (bloom_size - 1)) != 0) {
      fail("malformed GNU hash table");
    }
    std::uint64_t p = at + 16;
    for (std::uint32_t i = 0; i < bloom_size; ++i, p += 8) table.bloom.push_back(file_.get<std::uint64_t>(p));
    for (std::uint32_t i = 0; i < table.nbuckets; ++i, p += 4) table.buckets.push_back(file_.get<std::uint32_t>(p));
    // The table has no count: the symbols end where the longest chain ends.
    std::uint32_t count = table.symoffset;
    for (const std::uint32_t start : table.buckets) {
      if (start == 0) continue;
      if (start < table.symoffset) fail("malformed GNU hash bucket");
      std::uint32_t i = start;
      while ((file_.get<std::uint32_t>(p + 4ull * (i - table.symoffset)) & 1u) == 0) ++i;
      count = std::max(count, i + 1);
    }
    for (std::uint32_t i = table.symoffset; i < count; ++i) {
      table.chain.push_back(file_.get<std::uint32_t>(p + 4ull * (i - table.symoffset)));
    }
    *symbol_count = count;
    return table;
  }

  // The defined symbol called `name`, found the way the loader finds it.
  std::optional<Elf64_Sym> lookup(std::string_view name) const {
    std::uint32_t count = 0;
    const GnuHash table = gnu_hash_table(&count);
    const std::uint32_t h = gnu_hash(name);
    const std::uint64_t word = table.bloom[(h / 64) % table.bloom.size()];
    const std::uint64_t mask = (std::uint64_t{1} << (h % 64)) | (std::uint64_t{1} << ((h >> table.bloom_shift) % 64));
    if ((word & mask) != mask) return std::nullopt;
    std::uint32_t i = table.buckets[h % table.nbuckets];
    if (i == 0) return std::nullopt;
    const std::uint64_t symtab = value(DT_SYMTAB);
    const std::uint64_t strtab = offset_of(value(DT_STRTAB), value(DT_STRSZ));
    const std::uint64_t strsz = value(DT_STRSZ);
    for (;; ++i) {
      const std::uint32_t hashed = table.chain.at(i - table.symoffset);
      if ((hashed | 1u) == (h | 1u)) {
        const auto sym = file_.get<Elf64_Sym>(offset_of(symtab + i * sizeof(Elf64_Sym), sizeof(Elf64_Sym)));
        if (sym.st_name < strsz) {
          const auto rest = file_.span(strtab + sym.st_name, strsz - sym.st_name);
          const auto* text = reinterpret_cast<const char*>(rest.data());
          if (std::string_view(text, strnlen(text, rest.size())) == name) return sym;
        }
      }
      if ((hashed & 1u) != 0) return std::nullopt;
    }
  }

  void write_phdrs(const std::vector<Elf64_Phdr>& phdrs) {
    if (phdrs.size() != header_.e_phnum) fail("the program header table cannot grow in place");
    for (std::size_t i = 0; i < phdrs.size(); ++i) file_.put(header_.e_phoff + i * sizeof(Elf64_Phdr), phdrs[i]);
    phdrs_ = phdrs;
  }
  void write_shdr(std::size_t index, const Elf64_Shdr& shdr) {
    file_.put(header_.e_shoff + index * sizeof(Elf64_Shdr), shdr);
    shdrs_[index] = shdr;
  }

 private:
  void read_dynamic() {
    const auto it = std::find_if(phdrs_.begin(), phdrs_.end(), [](const Elf64_Phdr& p) { return p.p_type == PT_DYNAMIC; });
    if (it == phdrs_.end()) fail("no dynamic section");
    dynamic_.offset = it->p_offset;
    for (std::uint64_t at = it->p_offset; at + sizeof(Elf64_Dyn) <= it->p_offset + it->p_filesz; at += sizeof(Elf64_Dyn)) {
      const auto entry = file_.get<Elf64_Dyn>(at);
      if (entry.d_tag == DT_NULL) return;
      dynamic_.entry_at.emplace(entry.d_tag, at);
    }
    fail("dynamic section without an end");
  }

  File file_;
  Elf64_Ehdr header_{};
  std::vector<Elf64_Phdr> phdrs_;
  std::vector<Elf64_Shdr> shdrs_;
  Dynamic dynamic_;
};

// endbr64; xor eax, eax; ret; int3: returns 0, which every stand-in's
// caller reads as failure (FPDF_BOOL false, or a null handle).
constexpr std::uint8_t kStandIn[8] = {0xF3, 0x0F, 0x1E, 0xFA, 0x31, 0xC0, 0xC3, 0xCC};

struct CodeRoom {
  std::uint64_t vaddr = 0;
  std::uint64_t offset = 0;
  std::uint16_t section = 0;  // the executable section just before it
};

// Room for `count` stand-ins in the executable segment: zero bytes between
// two sections (or after the last within the segment) that no section covers.
CodeRoom find_code_room(Image& image, std::size_t count) {
  const std::uint64_t need = count * sizeof kStandIn;
  for (const Elf64_Phdr& load : image.phdrs()) {
    if (load.p_type != PT_LOAD || (load.p_flags & PF_X) == 0) continue;
    std::vector<std::size_t> inside;
    for (std::size_t i = 0; i < image.shdrs().size(); ++i) {
      const Elf64_Shdr& s = image.shdrs()[i];
      if ((s.sh_flags & SHF_ALLOC) != 0 && s.sh_type != SHT_NOBITS && s.sh_addr >= load.p_vaddr &&
          s.sh_addr + s.sh_size <= load.p_vaddr + load.p_filesz) {
        inside.push_back(i);
      }
    }
    std::sort(inside.begin(), inside.end(),
              [&](std::size_t a, std::size_t b) { return image.shdrs()[a].sh_addr < image.shdrs()[b].sh_addr; });
    for (std::size_t k = 0; k < inside.size(); ++k) {
      const Elf64_Shdr& before = image.shdrs()[inside[k]];
      if ((before.sh_flags & SHF_EXECINSTR) == 0) continue;
      const std::uint64_t gap_end =
          k + 1 < inside.size() ? image.shdrs()[inside[k + 1]].sh_addr : load.p_vaddr + load.p_filesz;
      const std::uint64_t start = align_up(before.sh_addr + before.sh_size, sizeof kStandIn);
      if (start + need > gap_end) continue;
      const std::uint64_t offset = load.p_offset + (start - load.p_vaddr);
      const auto bytes = image.file().span(offset, need);
      if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) continue;
      return {start, offset, static_cast<std::uint16_t>(inside[k])};
    }
  }
  fail("no padding in the executable segment large enough for the stand-ins");
}

void complete(Image& image, const std::map<std::string, bool>& names, const std::set<std::string>& stand_ins) {
  if (image.has(DT_HASH)) fail("the build has a SysV hash table, which this tool does not rebuild");
  for (const std::int64_t tag : {DT_GNU_HASH, DT_SYMTAB, DT_STRTAB, DT_STRSZ, DT_VERSYM}) {
    if (!image.has(tag)) fail("no dynamic entry " + std::to_string(tag));
  }
  if (image.value(DT_SYMENT) != sizeof(Elf64_Sym)) fail("unexpected symbol size");

  // Every name the worker binds: defined by the build, or given a stand-in.
  for (const auto& [name, called] : names) {
    const auto sym = image.lookup(name);
    const bool wanted = stand_ins.contains(name);
    if (wanted && called) fail(name + " is called by the worker; it cannot be a stand-in");
    if (wanted && sym.has_value()) fail(name + " is defined by the build; a stand-in would hide it");
    if (!wanted && !sym.has_value()) fail("the build lacks " + name);
    if (!wanted && (ELF64_ST_TYPE(sym->st_info) != STT_FUNC || sym->st_shndx == SHN_UNDEF)) {
      fail(name + " is not a function the build defines");
    }
  }
  for (const std::string& name : stand_ins) {
    if (!names.contains(name)) fail(name + " is not in the list of names");
  }

  std::uint32_t count = 0;
  GnuHash table = image.gnu_hash_table(&count);
  const std::uint64_t symtab = image.offset_of(image.value(DT_SYMTAB), std::uint64_t{count} * sizeof(Elf64_Sym));
  const std::uint64_t versym = image.offset_of(image.value(DT_VERSYM), std::uint64_t{count} * 2);
  const std::uint64_t strsz = image.value(DT_STRSZ);
  const std::uint64_t strtab = image.offset_of(image.value(DT_STRTAB), strsz);

  std::vector<Elf64_Sym> symbols(count);
  std::vector<std::uint16_t> versions(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    symbols[i] = image.file().get<Elf64_Sym>(symtab + i * sizeof(Elf64_Sym));
    versions[i] = image.file().get<std::uint16_t>(versym + 2ull * i);
  }
  const auto old_strings = image.file().span(strtab, strsz);
  std::vector<std::uint8_t> strings(old_strings.begin(), old_strings.end());

  const CodeRoom room = find_code_room(image, stand_ins.size());

  // The new names by bucket; each touched bucket's chain moves to the end.
  std::map<std::uint32_t, std::vector<std::string>> by_bucket;
  for (const std::string& name : stand_ins) by_bucket[gnu_hash(name) % table.nbuckets].push_back(name);
  std::size_t code_index = 0;
  for (const auto& [bucket, new_names] : by_bucket) {
    const auto start = static_cast<std::uint32_t>(symbols.size());
    if (const std::uint32_t old = table.buckets[bucket]; old != 0) {
      for (std::uint32_t i = old;; ++i) {
        symbols.push_back(symbols[i]);
        versions.push_back(versions[i]);
        table.chain.push_back(table.chain[i - table.symoffset] & ~1u);
        if ((table.chain[i - table.symoffset] & 1u) != 0) break;
      }
    }
    for (const std::string& name : new_names) {
      Elf64_Sym sym{};
      sym.st_name = static_cast<std::uint32_t>(strings.size());
      strings.insert(strings.end(), name.begin(), name.end());
      strings.push_back(0);
      sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
      sym.st_other = STV_DEFAULT;
      sym.st_shndx = room.section;
      sym.st_value = room.vaddr + code_index * sizeof kStandIn;
      sym.st_size = 7;  // without the trailing int3
      std::memcpy(image.file().span(room.offset + code_index * sizeof kStandIn, sizeof kStandIn).data(), kStandIn,
                  sizeof kStandIn);
      ++code_index;
      symbols.push_back(sym);
      versions.push_back(VER_NDX_GLOBAL);
      const std::uint32_t h = gnu_hash(name);
      table.chain.push_back(h & ~1u);
      table.add_to_bloom(h);
    }
    table.chain.back() |= 1u;
    table.buckets[bucket] = start;
  }

  // The new segment: the four tables, after everything the file holds and
  // everything the image maps.
  std::uint64_t page = 0;
  std::uint64_t image_end = 0;
  std::size_t last_load = 0;
  for (std::size_t i = 0; i < image.phdrs().size(); ++i) {
    const Elf64_Phdr& p = image.phdrs()[i];
    if (p.p_type != PT_LOAD) continue;
    if (p.p_vaddr + p.p_memsz < image_end) fail("loadable segments out of order");
    page = std::max(page, p.p_align);
    image_end = p.p_vaddr + p.p_memsz;
    last_load = i;
  }
  if (page < 4096) fail("unexpected segment alignment");
  const std::uint64_t base_offset = align_up(image.file().size(), page);
  const std::uint64_t base_vaddr = align_up(image_end, page);

  std::vector<std::uint8_t> segment;
  const auto place = [&segment](const void* data, std::size_t size, std::size_t alignment) {
    segment.resize(align_up(segment.size(), alignment));
    const std::uint64_t at = segment.size();
    const auto* p = static_cast<const std::uint8_t*>(data);
    segment.insert(segment.end(), p, p + size);
    return at;
  };
  const std::uint64_t symtab_at = place(symbols.data(), symbols.size() * sizeof(Elf64_Sym), 8);
  const std::uint64_t versym_at = place(versions.data(), versions.size() * 2, 2);
  const auto hash_bytes = table.bytes();
  const std::uint64_t hash_at = place(hash_bytes.data(), hash_bytes.size(), 8);
  const std::uint64_t strtab_at = place(strings.data(), strings.size(), 1);

  // The program headers: PT_PHDR gives way to the new PT_LOAD, which follows
  // the last loadable segment so that they stay in address order.
  std::vector<Elf64_Phdr> phdrs = image.phdrs();
  const auto phdr = std::find_if(phdrs.begin(), phdrs.end(), [](const Elf64_Phdr& p) { return p.p_type == PT_PHDR; });
  if (phdr == phdrs.end()) fail("no PT_PHDR entry to give way to the new segment");
  const auto first = std::find_if(phdrs.begin(), phdrs.end(), [](const Elf64_Phdr& p) { return p.p_type == PT_LOAD; });
  if (first->p_offset != 0 || image.header().e_phoff + image.header().e_phnum * sizeof(Elf64_Phdr) > first->p_filesz) {
    fail("the program headers are not in the first loadable segment");
  }
  Elf64_Phdr load{};
  load.p_type = PT_LOAD;
  load.p_flags = PF_R;
  load.p_offset = base_offset;
  load.p_vaddr = base_vaddr;
  load.p_paddr = base_vaddr;
  load.p_filesz = segment.size();
  load.p_memsz = segment.size();
  load.p_align = page;
  const auto phdr_index = static_cast<std::size_t>(phdr - phdrs.begin());
  phdrs.insert(phdrs.begin() + static_cast<std::ptrdiff_t>(last_load) + 1, load);
  phdrs.erase(phdrs.begin() + static_cast<std::ptrdiff_t>(phdr_index < last_load + 1 ? phdr_index : phdr_index + 1));
  image.write_phdrs(phdrs);

  const std::uint64_t old_symtab = image.value(DT_SYMTAB);
  const std::uint64_t old_versym = image.value(DT_VERSYM);
  const std::uint64_t old_hash = image.value(DT_GNU_HASH);
  const std::uint64_t old_strtab = image.value(DT_STRTAB);
  image.set_value(DT_SYMTAB, base_vaddr + symtab_at);
  image.set_value(DT_VERSYM, base_vaddr + versym_at);
  image.set_value(DT_GNU_HASH, base_vaddr + hash_at);
  image.set_value(DT_STRTAB, base_vaddr + strtab_at);
  image.set_value(DT_STRSZ, strings.size());

  const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> moved = {
      {old_symtab, {symtab_at, symbols.size() * sizeof(Elf64_Sym)}},
      {old_versym, {versym_at, versions.size() * 2}},
      {old_hash, {hash_at, hash_bytes.size()}},
      {old_strtab, {strtab_at, strings.size()}},
  };
  std::size_t updated = 0;
  for (std::size_t i = 0; i < image.shdrs().size(); ++i) {
    Elf64_Shdr s = image.shdrs()[i];
    const bool dynamic_table = s.sh_type == SHT_DYNSYM || s.sh_type == SHT_GNU_versym ||
                               s.sh_type == SHT_GNU_HASH || (s.sh_type == SHT_STRTAB && (s.sh_flags & SHF_ALLOC) != 0);
    const auto it = moved.find(s.sh_addr);
    if (!dynamic_table || it == moved.end()) continue;
    s.sh_addr = base_vaddr + it->second.first;
    s.sh_offset = base_offset + it->second.first;
    s.sh_size = it->second.second;
    image.write_shdr(i, s);
    ++updated;
  }
  if (updated != moved.size()) fail("the dynamic tables' section headers were not all found");

  auto& bytes = image.file().bytes();
  bytes.resize(base_offset, 0);
  bytes.insert(bytes.end(), segment.begin(), segment.end());
}

}  // namespace

int main(int argc, char** argv) {
  std::string names_path;
  std::set<std::string> stand_ins;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--names" && i + 1 < argc) {
      names_path = argv[++i];
    } else if (arg == "--stand-in" && i + 1 < argc) {
      stand_ins.insert(argv[++i]);
    } else {
      files.emplace_back(arg);
    }
  }
  if (names_path.empty() || files.size() != 2) {
    fail("usage: complete-pdfium --names NAMES.inc [--stand-in NAME]... INPUT OUTPUT");
  }
  const auto names = read_names(names_path);
  Image image(File(read_file(files[0])));
  complete(image, names, stand_ins);

  // The result, read back as the loader reads it: every name is found.
  Image result(File(image.file().bytes()));
  for (const auto& [name, called] : names) {
    const auto sym = result.lookup(name);
    if (!sym.has_value() || sym->st_shndx == SHN_UNDEF) fail("the result lacks " + name);
  }

  std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
  const auto& bytes = image.file().bytes();
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) fail("cannot write " + files[1]);
  if (::chmod(files[1].c_str(), 0755) != 0) fail("cannot make " + files[1] + " executable");
  return 0;
}
