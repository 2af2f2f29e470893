// Speed of the stored form of assets: writes 100,000 `Asset` records to their
// JSON text and reads them back, and reports records per second each way.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target bench_records
//   build/release/bench/records/bench_records
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "mediakeeper/db/models.hpp"

namespace {

using mediakeeper::db::Asset;

// Records per pass; set_rate multiplies it by the iteration count, so 3 iterations report 300,000
// records over the measured time.
constexpr std::size_t k_record_count = 100'000;

// Half of the assets as just created, half after their first snapshot, as a
// workspace holds them.
std::vector<Asset> make_assets() {
    std::vector<Asset> assets;
    assets.reserve(k_record_count);
    for (std::size_t i = 0; i < k_record_count; ++i) {
        // The index in the file name makes every URL distinct, e.g. clip-7.mp4 for i = 7.
        Asset asset = Asset::create("/home/user/Shows/Spring Gala/Media/Assets/clip-" +
                                    std::to_string(i) + ".mp4");
        // Odd indices only, so 50,000 of the 100,000 records carry media info.
        if (i % 2 == 1) {
            keeper::snapshot::MediaInfo info;
            info.set_url(asset.url.native());
            info.set_width(1920);
            info.set_height(1080);
            info.set_fps(29.97F);
            // Duration varies per record, e.g. 15.345 for i = 3.
            info.set_duration(12.345F + static_cast<float>(i));
            info.set_num_audio_channels(2);
            info.set_codec("h264");
            info.set_artist("Artist");
            info.set_title("Title " + std::to_string(i));
            info.set_content_type(3);
            info.set_supports_hw_decode(true);
            asset.update_from_media_info(std::move(info));
        }
        assets.push_back(std::move(asset));
    }
    return assets;
}

// Serialises every asset in order; the first failure prints its error and ends the process with
// exit code 1.
std::vector<std::string> write_all(const std::vector<Asset>& assets) {
    std::vector<std::string> texts;
    texts.reserve(assets.size());
    for (const Asset& asset : assets) {
        auto text = mediakeeper::db::to_json(asset);
        if (!text) {
            std::cerr << "write failed: " << text.error().display() << "\n";
            std::exit(1);
        }
        texts.push_back(std::move(*text));
    }
    return texts;
}

void set_rate(benchmark::State& state) {
    // kIsRate divides the count by the elapsed time, giving records per second.
    state.counters["records_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * k_record_count), benchmark::Counter::kIsRate);
}

void BM_WriteAssets(benchmark::State& state) {
    // Built before the timed loop, so only to_json is measured.
    const std::vector<Asset> assets = make_assets();
    for (auto _ : state) {
        auto texts = write_all(assets);
        // Keeps the produced texts observable so the writes are not optimised away.
        benchmark::DoNotOptimize(texts.data());
    }
    set_rate(state);
}

void BM_ReadAssets(benchmark::State& state) {
    // Texts are written once, outside the timing loop.
    const std::vector<std::string> texts = write_all(make_assets());
    for (auto _ : state) {
        std::size_t read = 0;
        for (const std::string& text : texts) {
            auto asset = mediakeeper::db::from_json<Asset>(text);
            if (!asset) {
                // An unreadable text marks the run as failed and returns before set_rate, so no
                // rate is reported.
                state.SkipWithError(asset.error().display().c_str());
                return;
            }
            // Summing URL lengths uses every parsed asset, keeping the reads from being optimised
            // away.
            read += asset->url.native().size();
        }
        benchmark::DoNotOptimize(read);
    }
    set_rate(state);
}

}  // namespace

BENCHMARK(BM_WriteAssets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAssets)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
