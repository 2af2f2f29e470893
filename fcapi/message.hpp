#pragma once

// The process-wide message sink behind fcMessage.

#include "fcapi.h"

namespace fcapi_detail {

/// Where fcMessage sends what passes `level`.
struct MessageSettings {
    std::int32_t level = fcMessageDebug;
    bool to_console = true;
    fcMessageHandler handler = nullptr;
    void* context = nullptr;
};

/// Makes `settings` those of fcMessage, and routes FFmpeg's own log lines
/// (warnings and errors) to fcMessage as debug messages.
void set_message_settings(const MessageSettings& settings);

}  // namespace fcapi_detail
