/*
 * Looks for a resource in a list of folders, in the order given, and takes the first that holds
 * it; when none does, find returns an error carrying the whole list.
 */
#include "support/resources.hpp"

#include <system_error>

namespace tessarine::support {

namespace fs = std::filesystem;

std::string MissingResource::text() const
{
    std::string out = name.string() + " was not found";
    if (searched.empty())
        return out + ": no resource folder is known";
    out += " in ";
    for (std::size_t i = 0; i < searched.size(); ++i) {
        // With three folders, the second follows a comma and the third, where i + 1 is 3, follows
        // "or".
        if (i > 0)
            out += i + 1 == searched.size() ? " or " : ", ";
        out += searched[i].string();
    }
    return out;
}

ResourceFolders::ResourceFolders(fs::path folder) : m_folders {std::move(folder)} {}

ResourceFolders::ResourceFolders(std::vector<fs::path> folders) : m_folders(std::move(folders)) {}

Result<fs::path, MissingResource> ResourceFolders::find(const fs::path& relative) const
{
    for (const auto& folder : m_folders) {
        std::error_code ec;
        auto candidate = folder / relative;
        // With ec, a folder that cannot be read counts as not holding the resource instead of
        // throwing.
        if (fs::exists(candidate, ec))
            return candidate;
    }
    return fail(MissingResource {relative, m_folders});
}

fs::path ResourceFolders::folder_holding(const fs::path& relative) const
{
    for (const auto& folder : m_folders) {
        std::error_code ec;
        if (fs::exists(folder / relative, ec))
            return folder;
    }
    return m_folders.empty() ? fs::path {} : m_folders.front();
}

}
