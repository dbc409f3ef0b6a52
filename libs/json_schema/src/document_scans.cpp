// Placeholder until the document scans land: no shared pattern keys and no
// shared additional-property exclusions are found.
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

void collect_pattern_property_key_counts(const Schema&, std::map<JsonPatternPartitionKey, std::uint64_t>&) {}
void collect_shared_ap_exclusions_from_schema(const Schema&, std::set<std::string>&, std::set<std::string>&) {}

}  // namespace kestrix::json_schema
