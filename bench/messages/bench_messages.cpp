// Strict decoding against libprotobuf's plain parsing of the same payloads.
//
// Run from an optimised build:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPER_TESTS=OFF
//   cmake --build build/release --target bench_messages &&
//   build/release/bench/messages/bench_messages
// The table first: each case in several repetitions, interleaved in random
// order with the repetitions of the other cases, with the statistics over them.
// Then, per payload, the line "strict / plain = X": the median CPU time per call
// of the strict decoder divided by that of plain parsing, both measured in
// alternating short rounds so that a change of load on the machine weighs on
// both (the ratio of the minima follows in parentheses). The aim is at most 1.5.
// The table's defaults (repetitions, time per repetition, interleaving) can be
// overridden with the usual --benchmark_* flags.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/messages/codec.hpp"
#include "qm_data.pb.h"

namespace {

namespace km = keeper_common::messages;
namespace ws = keeper::workspace;

// An ApplyTransformation as the host sends it: three effects of four variables.
keeper_common::Bytes apply_transformation_payload() {
    ws::ClientMessage message;
    auto* envelope = message.mutable_payload();
    envelope->mutable_header()->set_id("7d9f3c1e-2b44-4f0a-9a57-3c2e8b1d6f90");
    auto* apply = envelope->mutable_apply_transformation();
    apply->set_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    auto* t = apply->mutable_transformation();
    t->set_position(12.5f);
    t->set_rotation(90);
    t->set_width(320);
    t->set_height(180);
    t->set_insets_top(4.0f);
    t->set_insets_bottom(4.0f);
    t->set_alpha_type(qm::data::Straight);
    for (int e = 0; e < 3; ++e) {
        auto* effect = t->add_effects();
        effect->mutable_uuid()->set_string("c0a80101-0000-4000-8000-00000000000" +
                                           std::to_string(e));
        effect->set_enabled(true);
        effect->set_name("Colour Correction " + std::to_string(e));
        effect->set_render_id("fx.colour.correction");
        effect->set_behavior_description("Adjusts brightness, contrast and tint of the frame");
        effect->set_category("Colour");
        auto* brightness = effect->add_variables();
        brightness->set_name("brightness");
        brightness->set_description("Brightness of the frame");
        auto* as_float = brightness->mutable_float_();
        as_float->set_value(0.25f);
        as_float->set_max(1.0f);
        as_float->set_min(-1.0f);
        auto* passes = effect->add_variables();
        passes->set_name("passes");
        passes->set_description("Number of passes");
        passes->mutable_int_()->set_value(3);
        passes->mutable_int_()->set_default_value(1);
        passes->mutable_int_()->set_max(10);
        auto* tint = effect->add_variables();
        tint->set_name("tint");
        tint->set_description("Tint colour");
        auto* colour = tint->mutable_color();
        colour->mutable_color()->set_red(1.0f);
        colour->mutable_color()->set_green(0.5f);
        colour->mutable_color()->set_alpha(1.0f);
        colour->mutable_default_color()->set_alpha(1.0f);
        auto* anchor = effect->add_variables();
        anchor->set_name("anchor");
        anchor->set_description("Where the effect is anchored");
        anchor->mutable_direction()->set_direction(qm::data::Center);
        anchor->mutable_direction()->set_default_direction(qm::data::TopLeft);
        anchor->mutable_direction()->set_available_directions(511);
    }
    return km::encode_message(message);
}

// The reply to a Start for a workspace of 200 references, all ready.
keeper_common::Bytes start_reply_payload() {
    ws::ServerMessage message;
    auto* reply = message.mutable_reply();
    reply->mutable_header()->set_id("7d9f3c1e-2b44-4f0a-9a57-3c2e8b1d6f90");
    auto* start = reply->mutable_success()->mutable_start();
    for (int i = 0; i < 200; ++i) {
        auto* reference = start->add_references();
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "0f8fad5b-d9cb-469f-a165-%012d", i);
        reference->set_uuid(uuid);
        auto* ready = reference->mutable_ready();
        auto* info = ready->mutable_metadata();
        info->set_url("/home/user/Shows/Spring Gala/Media/Assets/clip_" + std::to_string(i) +
                      ".mp4");
        info->set_width(1920);
        info->set_height(1080);
        info->set_fps(29.97f);
        info->set_duration(93.4f);
        info->set_num_audio_channels(2);
        info->set_codec("h264");
        info->set_artist("Orchestra");
        info->set_title("Movement " + std::to_string(i));
        info->set_content_type(3);
        info->set_supports_hw_decode(true);
        ready->mutable_thumbnail()->set_url(
            "/home/user/.local/share/Quillmarsh/Orvalis/Workspaces/Spring Gala-1234/"
            "Thumbnails/" +
            std::string(uuid) + "-00000000-0000-0000-0000-000000000000.jpg");
    }
    return km::encode_message(message);
}

// One parse of `payload` by libprotobuf alone.
template <typename M>
void parse_once(const keeper_common::Bytes& payload) {
    M message;
    benchmark::DoNotOptimize(
        message.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    benchmark::DoNotOptimize(message);
}

// One strict decode of `payload`.
template <typename M>
void decode_once(const keeper_common::Bytes& payload) {
    auto message = km::decode_as<M>(payload);
    benchmark::DoNotOptimize(message);
}

template <typename M>
void plain_parse(benchmark::State& state, const keeper_common::Bytes& payload) {
    for (auto _ : state) {
        parse_once<M>(payload);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

template <typename M>
void strict_decode(benchmark::State& state, const keeper_common::Bytes& payload) {
    for (auto _ : state) {
        decode_once<M>(payload);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

// The middle value of `values` (the mean of the two middle ones for an even count).
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double minimum(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// CPU time of the calling thread in nanoseconds: time the thread waited for the
// processor while other programs ran is not counted.
double thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// CPU nanoseconds per call of `decode` over `count` calls.
template <typename Decode>
double block_ns(Decode decode, int count) {
    const double start = thread_cpu_ns();
    for (int i = 0; i < count; ++i) {
        decode();
    }
    return (thread_cpu_ns() - start) / count;
}

// The ratio of strict decoding to plain parsing of one payload, measured in
// rounds of two short blocks, one of each, their order alternating from round
// to round. A change of load or clock speed on the machine lasts longer than a
// round, so it falls on both sides of the ratio instead of on one of them; the
// median over the rounds then leaves out the rounds it disturbed anyway.
template <typename M>
void print_ratio(const char* what, const keeper_common::Bytes& payload) {
    const auto plain = [&payload] { parse_once<M>(payload); };
    const auto strict = [&payload] { decode_once<M>(payload); };
    constexpr int k_rounds = 61;
    constexpr double k_block_ns = 4e6;
    // Calls per block, from a first block that also warms the caches.
    const int count = std::max(1, static_cast<int>(k_block_ns / block_ns(strict, 100)));
    std::vector<double> plain_ns;
    std::vector<double> strict_ns;
    for (int round = 0; round < k_rounds; ++round) {
        if (round % 2 == 0) {
            plain_ns.push_back(block_ns(plain, count));
            strict_ns.push_back(block_ns(strict, count));
        } else {
            strict_ns.push_back(block_ns(strict, count));
            plain_ns.push_back(block_ns(plain, count));
        }
    }
    std::printf(
        "%s: strict / plain = %.2f (medians of %d rounds of %d calls: %.0f ns / %.0f ns; minima "
        "%.2f)\n",
        what, median(strict_ns) / median(plain_ns), k_rounds, count, median(strict_ns),
        median(plain_ns), minimum(strict_ns) / minimum(plain_ns));
}

// The table shows only the statistics over the repetitions when there are several.
class AggregateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) {
                shown.push_back(run);
            }
        }
        ConsoleReporter::ReportRuns(shown);
    }
};

// What the table runs with unless the command line says otherwise: flags given
// later override earlier ones. Repetitions of the cases are interleaved in
// random order.
std::vector<char*> with_defaults(int argc, char** argv) {
    static char repetitions[] = "--benchmark_repetitions=5";
    static char min_time[] = "--benchmark_min_time=0.1";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], repetitions, min_time, interleaving};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    const keeper_common::Bytes client = apply_transformation_payload();
    const keeper_common::Bytes server = start_reply_payload();

    for (auto* bench : {
             benchmark::RegisterBenchmark("ClientMessage/plain", plain_parse<ws::ClientMessage>,
                                          client),
             benchmark::RegisterBenchmark("ClientMessage/strict", strict_decode<ws::ClientMessage>,
                                          client),
             benchmark::RegisterBenchmark("ServerMessage200/plain", plain_parse<ws::ServerMessage>,
                                          server),
             benchmark::RegisterBenchmark("ServerMessage200/strict",
                                          strict_decode<ws::ServerMessage>, server),
         }) {
        bench->ComputeStatistics("min", [](const std::vector<double>& v) { return minimum(v); });
    }

    std::vector<char*> args = with_defaults(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    AggregateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("payload sizes: ClientMessage %zu bytes, ServerMessage %zu bytes\n", client.size(),
                server.size());
    print_ratio<ws::ClientMessage>("ClientMessage (ApplyTransformation, 3 effects x 4 variables)",
                                   client);
    print_ratio<ws::ServerMessage>("ServerMessage (StartReply, 200 references)", server);
    return 0;
}
