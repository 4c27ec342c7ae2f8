// Callback channels of the page. The page makes a channel with
// `window.__TONVEXA__.channel(onmessage)` and passes it as an argument of a
// command; it arrives as the text "__TONVEXA_CHANNEL__:<id>". Native code
// sends messages to it later, from any thread, and the page's onmessage gets
// each one in order. A message for a page that has been replaced since (a
// reload) or for a closed window is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/call.hpp"
#include "shell/context.hpp"

namespace tonvexa {

inline constexpr std::string_view kChannelPrefix = "__TONVEXA_CHANNEL__:";

struct Channel {
    std::string window;         // the label of the window whose page made it
    std::uint64_t document = 0;  // the page (document) that made it
    std::uint32_t id = 0;        // the page's number for it

    bool operator==(const Channel&) const = default;
};

// The channel that the value names, for a call from `call`'s window; an
// error for a value that is no channel.
Result<Channel> channel_from_json(const Call& call, const Json& value);

// Sends `message` to the channel; any thread. Fails only when the
// application has ended.
Result<void> send_to_channel(App& app, const Channel& channel, const Json& message);

// The channel facility: the shell's delivery of messages to the page's
// channels. The page calls none of its commands; registered after "menu".
Facility channel_facility();

}  // namespace tonvexa
