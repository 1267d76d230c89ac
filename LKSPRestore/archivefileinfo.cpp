/*
 * Holds the record of one find: its names, size, found state, place on the card and, once
 * archived, the copy it can be restored from. The constructor and archivedAt() check place and
 * copy together, so a combination that could not be restored throws before it is stored. The
 * restore kind is not kept as a field but worked out from the place and the copy. Two free
 * functions judge names by their text alone, without touching the file system.
 */
#include "lksprestore/archivefileinfo.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "lkspcommon/boundedcopy.h"

// The restore kinds of the card places follow the order of CardPlace.
static_assert(RESTORE_CLUSTER + std::variant_size_v<CardPlace> - 1 == RESTORE_AVCHD);
// kind() adds the variant index to RESTORE_CLUSTER, so reordering CardPlace would silently give
// records the wrong kind; these checks turn that into a build error.
static_assert(std::is_same_v<std::variant_alternative_t<RESTORE_CLUSTER - 1, CardPlace>, ClusterPlace>);
static_assert(std::is_same_v<std::variant_alternative_t<RESTORE_SECTOR - 1, CardPlace>, SectorPlace>);
static_assert(std::is_same_v<std::variant_alternative_t<RESTORE_SPECIAL_FILE_FORMAT - 1, CardPlace>, PluginPlace>);
static_assert(std::is_same_v<std::variant_alternative_t<RESTORE_AVCHD - 1, CardPlace>, StreamPlace>);

namespace {
// A place the record could never be read back from is a fault of the engine
// that made it, so it is refused at once rather than at the save.
void checkPlace(const CardPlace& place, const ClusterList* clusters)
{
    if (std::holds_alternative<ClusterPlace>(place) && !clusters)
        throw std::invalid_argument("a cluster place needs a cluster list");
    if (const auto* plugin = std::get_if<PluginPlace>(&place)) {
        if (!plugin->plugin) throw std::invalid_argument("a plug-in place needs its plug-in");
        // The cluster list is needed only when the plug-in reads by clusters; otherwise the place
        // may come without one.
        if (plugin->byClusters && !clusters)
            throw std::invalid_argument("a plug-in place by clusters needs a cluster list");
    }
    if (const auto* stream = std::get_if<StreamPlace>(&place); stream && !stream->engine)
        throw std::invalid_argument("a stream place needs its carving engine");
}

void checkCopy(const ArchivedCopy& copy, const CardPlace& place)
{
    if (std::holds_alternative<PluginPlace>(place))
        throw std::invalid_argument("only the plug-in can rebuild a plug-in find");
    // The longest name accepted is kArchiveNameSize - 1 characters.
    if (copy.archive.size() >= ARCHIVE_FILE_INFO::kArchiveNameSize || !isBareArchiveName(copy.archive))
        throw std::invalid_argument("an archive copy needs a bare archive name");
}
}  // namespace

ARCHIVE_FILE_INFO::ARCHIVE_FILE_INFO(FindNames names, uint64_t size, uint32_t howFound, CardPlace place,
                                     std::shared_ptr<ClusterList> clusters, std::optional<ArchivedCopy> copy)
    : size_(size), howFound_(howFound), place_(place), clusters_(std::move(clusters))
{
    // The member is checked, not the parameter, because the parameter was already moved from in
    // the initialiser list.
    checkPlace(place_, clusters_.get());
    if (copy) archivedAt(std::move(*copy));
    copyBounded(shortName_, names.shortName);
    copyFileName(longName_, names.longName);
}

uint32_t ARCHIVE_FILE_INFO::kind() const
{
    // A copy takes precedence over the place, so the kind changes as soon as archivedAt()
    // succeeds.
    return copy_ ? RESTORE_ARCHIVE_FILE : static_cast<uint32_t>(RESTORE_CLUSTER + place_.index());
}

void ARCHIVE_FILE_INFO::rename(std::string_view newShortName) { copyBounded(shortName_, newShortName); }

void ARCHIVE_FILE_INFO::archivedAt(ArchivedCopy copy)
{
    // Checked before the assignment, so a refused copy leaves an earlier one in force.
    checkCopy(copy, place_);
    copy_ = std::move(copy);
}

// Keeps the highest count reported and does not add up: 8 followed by 3 stays 8.
void ARCHIVE_FILE_INFO::noteZeroFilled(uint64_t sectors) { zeroFilled_ = std::max(zeroFilled_, sectors); }

bool isStreamFileName(std::string_view name)
{
    constexpr std::string_view kStreamExtension = ".MTS";
    const size_t slash = name.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const size_t dot = last.find_last_of('.');
    // The lengths must match before std::equal runs, since it reads as many characters from the
    // dot as the extension has. For "A/00001.mts" the last part has 9 characters with the dot at
    // 5, which leaves 4.
    if (dot == std::string_view::npos || last.size() - dot != kStreamExtension.size()) return false;
    // Only the name's character is raised to upper case, so kStreamExtension itself must stay in
    // upper case.
    return std::equal(kStreamExtension.begin(), kStreamExtension.end(), last.begin() + dot,
                      [](char x, char y) { return x == std::toupper(static_cast<unsigned char>(y)); });
}

bool isBareArchiveName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}
