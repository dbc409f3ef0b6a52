// Singleton string discriminator merges. Placeholder: both merges decline.
#include "discriminator.h"

#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

SchemaResult<std::optional<ObjectSchema>> Lowerer::try_merge_singleton_string_discriminator_one_of_objects(
    std::span<const Schema>) {
  return std::optional<ObjectSchema>{};
}

SchemaResult<std::optional<ObjectSchema>> Lowerer::try_merge_distributed_singleton_string_discriminator_one_of(
    std::span<const Schema>) {
  return std::optional<ObjectSchema>{};
}

}  // namespace kestrix::json_schema
