#include "harness/harness.h"
namespace th {
std::string bin(std::string_view name) { return std::string(TH_BIN_DIR) + "/" + std::string(name); }
}
