#pragma once

// The folders the agent's resources (the connector sources, TDLib) may lie in, tried in order, and
// the lookup of one resource in them. A resource found nowhere is an error that names every folder
// looked in.

#include "support/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tessarine::support {

struct MissingResource {
    std::filesystem::path name;
    std::vector<std::filesystem::path> searched;
    // "mt5/Corvalent.mq5 was not found in /a, /b or /c"
    std::string text() const;
};

class ResourceFolders {
public:
    ResourceFolders() = default;
    // One folder that holds every resource, as tests and a configured folder give it.
    ResourceFolders(std::filesystem::path folder);
    explicit ResourceFolders(std::vector<std::filesystem::path> folders);

    // The first folder holding `relative`, joined with it.
    [[nodiscard]] Result<std::filesystem::path, MissingResource> find(const std::filesystem::path& relative) const;
    // The first folder holding `relative`; the first folder when none does (so that a later error
    // names a place), or an empty path without folders.
    std::filesystem::path folder_holding(const std::filesystem::path& relative) const;

    const std::vector<std::filesystem::path>& folders() const { return m_folders; }
    bool empty() const { return m_folders.empty(); }

private:
    std::vector<std::filesystem::path> m_folders;
};

}
