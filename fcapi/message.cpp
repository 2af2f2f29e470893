/*
 * Formats messages and hands them to one process-wide sink guarded by a mutex, which calls the
 * handler when one is set, else prints to stderr when console output is on, and drops types below
 * the level. Setting the settings also routes FFmpeg's warnings and errors through the same sink
 * as debug messages.
 */
#include "fcapi/message.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace fcapi_detail {

namespace {

struct Sink {
    std::mutex mutex;
    MessageSettings settings;
};

Sink& sink() {
    static Sink s;
    return s;
}

const char* type_name(fcMessageType type) {
    switch (type) {
        case fcMessageTrace:
            return "trace";
        case fcMessageDebug:
            return "debug";
        case fcMessageInfo:
            return "info";
        case fcMessageError:
            return "error";
    }
    return "message";
}

void deliver(fcMessageType type, const std::string& text) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (type < s.settings.level) return;
    if (s.settings.handler != nullptr) {
        // The handler runs with the sink's mutex held, so it must not send a message itself.
        s.settings.handler(s.settings.context, type, text.c_str());
    } else if (s.settings.to_console) {
        std::fprintf(stderr, "fcapi %s: %s\n", type_name(type), text.c_str());
    }
}

std::string format_text(const char* format, va_list args) {
    va_list copy;
    // The sizing call consumes its list, so it gets a copy and the original stays for the real
    // write.
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    // Room for the terminator: for "%d" of 42, size is 2 and three bytes are written into the
    // string's buffer.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

// FFmpeg reports damaged streams and unaligned buffers on its own log; those
// lines are of interest only when debugging the renderer.
void ffmpeg_log(void* avcl, int level, const char* format, va_list args) {
    // FFmpeg levels grow less severe as they rise, so info and more verbose lines are dropped.
    if (level > AV_LOG_WARNING) return;
    char line[1024];
    int print_prefix = 1;
    va_list copy;
    va_copy(copy, args);
    // Lines longer than the 1024-byte buffer are cut off.
    av_log_format_line2(avcl, level, format, copy, line, sizeof line, &print_prefix);
    va_end(copy);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Trailing line breaks are stripped; a line left empty is not delivered.
    if (!text.empty()) deliver(fcMessageDebug, "ffmpeg: " + text);
}

}  // namespace

void set_message_settings(const MessageSettings& settings) {
    {
        Sink& s = sink();
        std::lock_guard lock(s.mutex);
        s.settings = settings;
    }
    av_log_set_callback(ffmpeg_log);
}

}  // namespace fcapi_detail

void fcMessage(fcMessageType type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = fcapi_detail::format_text(format, args);
    va_end(args);
    fcapi_detail::deliver(type, text);
}

void fcMessage(fcMessageType type, const std::string& text) { fcapi_detail::deliver(type, text); }
