// The fifteen operations of Kavrin's REST API, as the API document names
// them: method (lower case, as the document writes it), path below
// "/api/v0", operation id. The tests of the document, its route and the API
// browser check against this one table.
#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace kavrin::testing {

using Operation = std::tuple<std::string, std::string, std::string>;

inline const std::vector<Operation> kOperations = {
    {"get", "/containers", "ListContainers"},
    {"post", "/containers", "CreateContainer"},
    {"get", "/containers/stats", "GetContainerStats"},
    {"put", "/containers/sync", "SyncService"},
    {"delete", "/containers/{id}", "DeleteContainer"},
    {"get", "/containers/{id}", "GetContainerByID"},
    {"get", "/containers/{id}/interfaces/state", "InterfaceStatesForContainerID"},
    {"get", "/containers/{id}/interfaces/state/{slot}", "InterfaceStateForContainerID"},
    {"put", "/containers/{id}/interfaces/state/{slot}/down", "InterfaceDownForContainerID"},
    {"put", "/containers/{id}/interfaces/state/{slot}/up", "InterfaceUpForContainerID"},
    {"put", "/containers/{id}/start", "StartContainerByID"},
    {"get", "/containers/{id}/stats", "GetContainerStatsByID"},
    {"put", "/containers/{id}/stop", "StopContainerByID"},
    {"delete", "/images/{id}", "DeleteImage"},
    {"get", "/ready", "ReadyState"},
};

}  // namespace kavrin::testing
