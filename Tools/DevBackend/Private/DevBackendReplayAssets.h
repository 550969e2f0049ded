// The replay page's files, embedded in the backend when it is built.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

// Every file of the page: what the backend serves under /replay/ and an export writes
// (besides data.js, which holds the data). CMakeLists.txt embeds the same list.
inline constexpr std::string_view DevBackendReplayPageFiles[] = {"index.html", "replay.css",
                                                                 "replay-overlay.js", "replay.js"};

inline bool IsDevBackendReplayPageFile(std::string_view Name)
{
    return std::find(std::begin(DevBackendReplayPageFiles), std::end(DevBackendReplayPageFiles),
                     Name) != std::end(DevBackendReplayPageFiles);
}

// The bytes of the page file called Name; empty when there is no such file.
std::string_view DevBackendReplayAsset(std::string_view Name);

// The Content-Type to serve a page file with.
const char* DevBackendReplayContentType(std::string_view Name);
