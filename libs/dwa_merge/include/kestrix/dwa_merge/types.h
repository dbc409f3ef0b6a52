// The unit the DWA merges take and return: a terminal (or parser) DWA with
// the id map its weights are written over, and the timings of its build.
#pragma once

#include <utility>

#include "kestrix/artifact/id_maps.h"
#include "kestrix/artifact/mapped_artifact.h"
#include "kestrix/weighted_automata/dwa.h"

namespace kestrix::dwa_merge {

using artifact::InternalIdMap;
using artifact::ManyToOneIdMap;
using weighted_automata::DWA;

// Durations in milliseconds. The merges write compact_ms and total_ms (the
// token-deterministic merge id_map_ms and total_ms); the other slots belong
// to the terminal-DWA driver's own phases.
struct TerminalDwaPhaseProfile {
  double id_map_ms = 0;
  double terminal_dwa_ms = 0;
  double compact_ms = 0;
  double fourth_ms = 0;
  double total_ms = 0;
  double sixth_ms = 0;
  double seventh_ms = 0;
};

struct LocalIdMapTerminalDwa {
  InternalIdMap id_map;
  DWA dwa;
  TerminalDwaPhaseProfile profile;

  static LocalIdMapTerminalDwa from_mapped(artifact::MappedArtifact<DWA> m) {
    return {std::move(m.id_map), std::move(m.artifact), {}};
  }
  artifact::MappedArtifact<DWA> into_mapped() && { return {std::move(dwa), std::move(id_map)}; }
};

}  // namespace kestrix::dwa_merge
