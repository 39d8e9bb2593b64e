// The node record file "docker.json" and the node path that marks a node's
// container.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "kavrin/api/types.hpp"

namespace kavrin {

struct Orrerycontainer;

// One line: the Container's JSON object with "display" and
// "busybox_installed" appended, then "\n".
common::Result<std::string> EncodeNodeRecord(const Container& c, int64_t display, bool busyboxInstalled);

// A fresh node record from the file's text (the Container, "display",
// "busybox_installed"; unknown keys ignored, keys matched in any letter case
// when no exact match exists).
common::Result<std::shared_ptr<Orrerycontainer>> DecodeNodeRecord(std::string_view text);

// The text after "ORRERY_NODE_PATH=" of the first entry that begins so, or
// none.
std::optional<std::string> NodePathFromEnv(const std::vector<std::string>& env);

// A node path is "<labid>/<id>", both canonical UUID texts: nothing else may
// lead synchronisation to a directory outside the base directory's nodes.
bool ValidNodePath(std::string_view path);

}  // namespace kavrin
