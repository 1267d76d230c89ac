// The encoded test streams are the same bytes on any number of cores. An
// encoder that picks its thread count from the machine (x264 does, from the
// CPUs the process may run on) writes other bytes on another machine, and a
// test that passes here could fail there. Each stream is encoded once while
// the process may use one CPU and once while it may use all it was given;
// ffmpeg inherits the affinity of the thread that starts it.
#include <gtest/gtest.h>
#include <sched.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "camcorderstream.h"
#include "layoutrecording.h"
#include "muxedstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "sha256.h"

namespace {

// Restricts the calling thread to a set of CPUs until it goes away.
class ScopedAffinity {
public:
    explicit ScopedAffinity(const cpu_set_t& cpus)
    {
        EXPECT_EQ(::sched_getaffinity(0, sizeof saved_, &saved_), 0);
        EXPECT_EQ(::sched_setaffinity(0, sizeof cpus, &cpus), 0);
    }
    ~ScopedAffinity() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
    ScopedAffinity(const ScopedAffinity&) = delete;
    ScopedAffinity& operator=(const ScopedAffinity&) = delete;

private:
    cpu_set_t saved_{};
};

cpu_set_t allowedCpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    EXPECT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    return cpus;
}

cpu_set_t firstCpuOf(const cpu_set_t& cpus)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cpus)) {
            CPU_SET(cpu, &one);
            break;
        }
    return one;
}

struct FixtureCase {
    const char* name;
    std::function<std::vector<std::string>(const std::string& output)> command;
};

void PrintTo(const FixtureCase& fixture, std::ostream* out) { *out << fixture.name; }

MuxedStreamSpec smallMuxedSpec(int encoderThreads)
{
    MuxedStreamSpec spec;
    spec.width = 720;
    spec.height = 576;
    spec.gopLength = 13;
    spec.gops = 1;
    spec.muxRate = 8000000;
    spec.encoderThreads = encoderThreads;
    return spec;
}

CamcorderStreamSpec smallCamcorderSpec()
{
    CamcorderStreamSpec spec;
    spec.width = 720;
    spec.height = 576;
    spec.seconds = 0.5;  // one GOP
    return spec;
}

// The noisy constant-rate recordings of the camcorder card layouts, six
// pictures of the 720p50 one.
LayoutClipSpec smallLayoutClip()
{
    LayoutClipSpec spec = layoutClipFormats().back();
    spec.gops = 1;
    spec.lastGopLength = 6;
    return spec;
}

const FixtureCase kFixtures[] = {
    {"muxed stream", [](const std::string& output) { return muxedStreamCommand(smallMuxedSpec(1), output); }},
    {"muxed stream from two encoder threads",
     [](const std::string& output) { return muxedStreamCommand(smallMuxedSpec(2), output); }},
    {"camcorder stream",
     [](const std::string& output) { return camcorderSourceCommand(smallCamcorderSpec(), output); }},
    {"layout recording", [](const std::string& output) { return layoutClipCommand(smallLayoutClip(), output); }},
};

// The fixture's command run afresh (not taken from the encode cache).
std::vector<uint8_t> encode(const FixtureCase& fixture, const std::string& output)
{
    std::string errors;
    EXPECT_EQ(runCommand(fixture.command(output), &errors).status, 0) << errors;
    std::ifstream in(output, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FixtureBytes : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureBytes, AreTheSameOnOneCoreAndOnAll)
{
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const cpu_set_t all = allowedCpus();
    const ScratchDir scratch;
    std::vector<uint8_t> onOne;
    {
        const ScopedAffinity pinned(firstCpuOf(all));
        onOne = encode(GetParam(), scratch.file("one.m2ts"));
    }
    const std::vector<uint8_t> onAll = encode(GetParam(), scratch.file("all.m2ts"));
    ASSERT_FALSE(onOne.empty());
    EXPECT_EQ(sha256Hex(onOne), sha256Hex(onAll))
        << GetParam().name << ": one core and " << CPU_COUNT(&all) << " cores give other bytes";
}

INSTANTIATE_TEST_SUITE_P(EncodedStreams, FixtureBytes, ::testing::ValuesIn(kFixtures), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
});

}  // namespace
