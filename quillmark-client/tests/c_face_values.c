/* Values a C caller may pass in a qm_status, made where C allows any int. */
#include "quillmark/client.h"

const char* status_name_of_value(int value);

const char* status_name_of_value(int value) { return qm_status_name((qm_status)value); }

qm_status set_isolation_value(qm_config* config, int value);

qm_status set_isolation_value(qm_config* config, int value) {
  return qm_config_set_isolation(config, (qm_isolation)value);
}

qm_status set_format_value(qm_encoding* encoding, int value);

qm_status set_format_value(qm_encoding* encoding, int value) {
  return qm_encoding_set_format(encoding, (qm_format)value);
}
