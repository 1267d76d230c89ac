/*
 * Builds one JSON object as text by plain concatenation, with no line break at its end. Strings go
 * through jsonString, which adds the surrounding quotes itself, and the cluster chain goes through
 * clusterRuns; none of the functions keeps state between calls.
 */
#include "rescuerecordline.h"

#include <cstdio>

#include "lkspcommon/utf8text.h"

namespace {
// A null list and an empty one both give []. Clusters 5,6,7,12 give [[5,3],[12,1]]; a repeated or
// lower number starts a new run.
std::string clusterRuns(const ClusterList* clusters)
{
    std::string runs = "[";
    if (clusters) {
        for (size_t at = 0; at < clusters->size();) {
            size_t count = 1;
            while (at + count < clusters->size() && (*clusters)[at + count] == (*clusters)[at] + count) ++count;
            if (runs.size() > 1) runs += ',';
            runs += '[';
            runs += std::to_string((*clusters)[at]);
            runs += ',';
            runs += std::to_string(count);
            runs += ']';
            at += count;
        }
    }
    return runs + "]";
}
}  // namespace

std::string jsonString(std::string_view text)
{
    std::string json = "\"";
    for (size_t at = 0; at < text.size();) {
        const size_t length = wellFormedUtf8Length(text, at);
        const auto byte = static_cast<unsigned char>(text[at]);
        if (length == 0) {
            json += "\\ufffd";
            ++at;
            continue;
        }
        if (byte == '"' || byte == '\\') {
            json += '\\';
            json += static_cast<char>(byte);
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json.append(text.substr(at, length));
        }
        at += length;
    }
    return json + "\"";
}

std::string recordLine(uint32_t index, const ARCHIVE_FILE_INFO& record, const std::string& output)
{
    return "{\"index\":" + std::to_string(index) + ",\"fileName\":" + jsonString(record.shortName()) +
           ",\"longFileName\":" + jsonString(record.longName()) + ",\"size\":" + std::to_string(record.size()) +
           ",\"foundState\":" + std::to_string(record.howFound()) +
           ",\"restoreKind\":" + std::to_string(record.kind()) +
           ",\"clusters\":" + clusterRuns(record.clusters().get()) +
           ",\"zeroFilledSectors\":" + std::to_string(record.zeroFilled()) +
           ",\"incomplete\":" + (record.isIncomplete() ? "true" : "false") + ",\"output\":" + jsonString(output) + "}";
}
