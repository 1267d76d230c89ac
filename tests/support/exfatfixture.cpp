/*
 * Loads an exFAT test card: the manifest text becomes an ExfatFixture, then the packed image is
 * decompressed into the caller's scratch folder and its path is stored in the result. Parsing goes
 * line by line through one parser object, whose helpers check and convert fields of the current
 * line. The geometry has to come before files and folders, since their cluster lists are checked
 * against it. Malformed records end in a std::runtime_error that names the manifest line.
 */
#include "exfatfixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "runcommand.h"
#include "testcontent.h"

namespace {
std::filesystem::path fixtureFolder() { return sourceDir() / "tests" / "fixtures" / "exfat"; }

// Empty fields are kept, so two tabs in a row give an empty string between them. The result holds
// at least one field, which lets parse() read fields_[0] unchecked.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

class ManifestParser {
public:
    explicit ManifestParser(std::istream& in) : in_(in) {}

    ExfatFixture parse()
    {
        ExfatFixture fixture;
        bool haveGeometry = false;
        std::string line;
        while (std::getline(in_, line)) {
            // Counted before blank and comment lines are skipped, so that error messages give the
            // real position in the manifest.
            ++lineNumber_;
            if (line.empty() || line[0] == '#') continue;
            fields_ = splitTabs(line);
            const std::string& kind = fields_[0];
            if (kind == "geometry") {
                // The count includes the record kind: "geometry" and five values. This check comes
                // first because the field helpers index fields_ without checking bounds.
                expectFields(6);
                fixture.geometry = {number(1), number(2), static_cast<uint32_t>(number(3)),
                                    static_cast<uint32_t>(number(4)), static_cast<uint32_t>(number(5))};
                // With zero here, clusterLba() would place all clusters at heapLba.
                if (fixture.geometry.sectorsPerCluster == 0) fail("no sectors per cluster");
                haveGeometry = true;
                continue;
            }
            if (!haveGeometry) fail("a record before the geometry line");
            if (kind == "file") {
                expectFields(10);
                ExfatFixtureFile file;
                file.deleted = state(1);
                file.path = fields_[2];
                file.size = number(3);
                file.sha256 = fields_[4];
                file.firstCluster = static_cast<uint32_t>(number(5));
                file.clusters = clusters(6, fixture.geometry);
                file.noFatChain = flag(7);
                file.seed = number(8);
                file.tagId = static_cast<uint32_t>(number(9));
                fixture.files.push_back(file);
            } else if (kind == "folder") {
                expectFields(6);
                fixture.folders.push_back(
                    {state(1), fields_[2], static_cast<uint32_t>(number(3)), clusters(4, fixture.geometry), flag(5)});
            } else {
                fail("unknown record " + kind);
            }
        }
        if (!haveGeometry) fail("no geometry line");
        return fixture;
    }

private:
    [[noreturn]] void fail(const std::string& what) const
    {
        throw std::runtime_error("exFAT manifest line " + std::to_string(lineNumber_) + ": " + what);
    }

    void expectFields(size_t count) const
    {
        if (fields_.size() != count) fail("expected " + std::to_string(count) + " fields");
    }

    uint64_t number(size_t index) const
    {
        const std::string& text = fields_[index];
        // std::stoull alone would skip leading spaces, accept a sign and stop at trailing text,
        // reading "12x" as 12.
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            fail("not a number: " + text);
        try {
            return std::stoull(text);
        } catch (const std::out_of_range&) {
            // Turns the library's exception into the std::runtime_error with a line number that
            // callers are promised.
            fail("number out of range: " + text);
        }
    }

    bool state(size_t index) const
    {
        if (fields_[index] != "live" && fields_[index] != "deleted") fail("state is not live or deleted");
        return fields_[index] == "deleted";
    }

    bool flag(size_t index) const
    {
        if (fields_[index] != "0" && fields_[index] != "1") fail("flag is not 0 or 1");
        return fields_[index] == "1";
    }

    // "5-22,30,41-44", or "-" for none; every cluster must be on the card.
    std::vector<uint32_t> clusters(size_t index, const ExfatGeometry& geometry) const
    {
        // "5-22,30,41-44" gives 18 + 1 + 4 = 23 entries, in the order written, which is the order
        // of the data in the file.
        std::vector<uint32_t> list;
        if (fields_[index] == "-") return list;
        std::istringstream runs(fields_[index]);
        std::string run;
        while (std::getline(runs, run, ',')) {
            const size_t dash = run.find('-');
            const uint64_t first = runNumber(run.substr(0, dash));
            const uint64_t last = dash == std::string::npos ? first : runNumber(run.substr(dash + 1));
            // Cluster numbers start at 2, so a card of 100 clusters has 2 to 101 and a run ending
            // at 102 is refused. The sum is made in 64 bits so that a large count cannot wrap.
            if (first < 2 || last < first || last >= uint64_t{geometry.clusterCount} + 2)
                fail("cluster run off the card: " + run);
            // Tested before the run is expanded, so the list cannot outgrow the card even when
            // runs repeat clusters.
            if (list.size() + (last - first + 1) > geometry.clusterCount) fail("more clusters than the card has");
            for (uint64_t cluster = first; cluster <= last; ++cluster) list.push_back(static_cast<uint32_t>(cluster));
        }
        return list;
    }

    uint64_t runNumber(const std::string& text) const
    {
        // Ten digits are enough for a 32-bit number and fit in 64 bits, so std::stoull cannot
        // overflow here. The empty text left by "5-" or "5,,6" is refused too.
        if (text.empty() || text.size() > 10 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            fail("not a cluster number: " + text);
        return std::stoull(text);
    }

    std::istream& in_;
    std::vector<std::string> fields_;
    size_t lineNumber_ = 0;
};
}  // namespace

// Made again from path, size and seed rather than read from the image, so tests can compare it
// with what they recover.
std::vector<uint8_t> ExfatFixtureFile::content() const { return fileContent(path, size, seed); }

const ExfatFixtureFile& ExfatFixture::file(const std::string& path) const
{
    // Deleted files are found as well, and the first match wins. The reference points into this
    // fixture, so the fixture must outlive it.
    for (const ExfatFixtureFile& file : files)
        if (file.path == path) return file;
    throw std::runtime_error("the exFAT fixture holds no file " + path);
}

std::vector<std::string> exfatFixtureNames()
{
    // Called while the tests are listed: a missing folder gives no names
    // (the tests then report an empty suite) rather than an exception.
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fixtureFolder(), error))
        if (entry.path().extension() == ".manifest") names.push_back(entry.path().stem().string());
    // Directory iteration has no specified order; sorting keeps the test list stable.
    std::sort(names.begin(), names.end());
    return names;
}

ExfatFixture parseExfatManifest(std::istream& manifest) { return ManifestParser(manifest).parse(); }

ExfatFixture loadExfatFixture(const std::string& name, const ScratchDir& scratch)
{
    const std::filesystem::path manifestPath = fixtureFolder() / (name + ".manifest");
    std::ifstream manifest(manifestPath);
    if (!manifest) throw std::runtime_error("no exFAT fixture manifest " + manifestPath.string());
    ExfatFixture fixture = parseExfatManifest(manifest);

    // gzip -d replaces NAME.img.gz by NAME.img beside it, so it works on a copy.
    const std::string compressed = scratch.file(name + ".img.gz");
    // Overwriting here, and -f for gzip below, let the same fixture be loaded twice into one
    // scratch folder.
    std::filesystem::copy_file(fixtureFolder() / (name + ".img.gz"), compressed,
                               std::filesystem::copy_options::overwrite_existing);
    std::string errors;
    if (runCommand({"gzip", "-d", "-f", compressed}, &errors).status != 0)
        throw std::runtime_error("cannot decompress " + name + ".img.gz: " + errors);
    fixture.image = scratch.file(name + ".img");
    return fixture;
}
