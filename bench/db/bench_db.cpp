// Speed of the database operations on a workspace of 10,000 references on
// 5,000 assets (every second asset with a transformed reference as well):
// `DbAddReference`, `DbFetchAll` and `DbRescheduleSnapshots`, each printed
// beside a raw point get on the same store. The operations run on the
// benchmark's thread, as they do on the actor's.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target bench_db
//   build/release/bench/db/bench_db
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mediakeeper/db/gateway.hpp"
#include "mediakeeper/db/service.hpp"

namespace {

namespace db = mediakeeper::db;
namespace fs = std::filesystem;
using keeper_common::Uuid;

constexpr std::size_t k_asset_count = 5'000;

fs::path asset_path(std::size_t i) {
    return "/home/user/Shows/Spring Gala/Media/Assets/clip-" + std::to_string(i) + ".mp4";
}

void fail(const std::string& what) {
    std::cerr << what << "\n";
    std::exit(1);
}

// The store of the workspace, filled once and shared by every benchmark.
class Workspace {
  public:
    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "keeper-bench-db-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
        folder_ = pattern;
        auto opened = db::open_database(folder_ / "Database");
        if (!opened) fail(opened.error().display());
        db_ = std::move(*opened);
        fill();
    }
    ~Workspace() {
        db_.reset();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    db::Store& store() { return *db_; }
    const db::Asset& asset(std::size_t i) const { return assets_[i % assets_.size()]; }

  private:
    void fill() {
        db::WriteBatch batch;
        auto check = [](const db::DbResult<void>& put) {
            if (!put) fail(put.error().display());
        };
        for (std::size_t i = 0; i < k_asset_count; ++i) {
            auto asset = db::Asset::create(asset_path(i));
            check(db::batch_put_asset(batch, asset));
            check(db::batch_put_snapshot(batch, db::Snapshot::create({asset.key, Uuid::nil()})));
            check(db::batch_put_reference(batch, {Uuid::new_v4(), asset.key, Uuid::nil()}));
            if (i % 2 == 0) {
                check(db::batch_put_reference(batch, {Uuid::new_v4(), asset.key, Uuid::nil()}));
            } else {
                qm::data::Transformation settings;
                settings.set_width(320);
                settings.set_height(180);
                auto transformation = db::Transformation::from_proto(settings);
                check(db::batch_put_transformation(batch, transformation));
                check(db::batch_put_snapshot(
                    batch, db::Snapshot::create({asset.key, transformation.key})));
                check(db::batch_put_reference(batch,
                                              {Uuid::new_v4(), asset.key, transformation.key}));
            }
            assets_.push_back(std::move(asset));
        }
        check(db::write_batch(*db_, batch));
    }

    fs::path folder_;
    std::unique_ptr<db::Store> db_;
    std::vector<db::Asset> assets_;
};

Workspace& workspace() {
    static Workspace instance;
    return instance;
}

void BM_RawPointGet(benchmark::State& state) {
    auto& ws = workspace();
    std::size_t i = 0;
    std::string value;
    for (auto _ : state) {
        const auto status = ws.store().get(db::asset_key(ws.asset(i++ * 7919).key), value);
        if (!status.ok()) state.SkipWithError(status.ToString().c_str());
        benchmark::DoNotOptimize(value.data());
    }
}

void BM_DbAddReference(benchmark::State& state) {
    auto& ws = workspace();
    std::size_t i = 0;
    for (auto _ : state) {
        const Uuid uuid = Uuid::new_v4();
        auto reply = db::handle(ws.store(), db::DbAddReference(uuid, ws.asset(i++ * 7919).url));
        if (!reply) state.SkipWithError(reply.error().display().c_str());
        state.PauseTiming();
        // Keeps the workspace at its size for the next iteration.
        db::WriteBatch removal;
        (void)removal.Delete(db::reference_key(uuid));
        (void)ws.store().write(removal);
        state.ResumeTiming();
    }
}

void BM_DbFetchAll(benchmark::State& state) {
    auto& ws = workspace();
    for (auto _ : state) {
        auto reply = db::handle(ws.store(), db::DbFetchAll{});
        if (!reply) state.SkipWithError(reply.error().display().c_str());
        benchmark::DoNotOptimize(reply->references.data());
    }
}

void BM_DbRescheduleSnapshots(benchmark::State& state) {
    auto& ws = workspace();
    std::size_t i = 0;
    for (auto _ : state) {
        auto reply = db::handle(ws.store(), db::DbRescheduleSnapshots(ws.asset(i++ * 7919)));
        if (!reply) state.SkipWithError(reply.error().display().c_str());
        benchmark::DoNotOptimize(reply->data());
    }
}

// The console report, with the time of each run kept for the summary.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            nanoseconds_[run.benchmark_name()] =
                run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        }
    }

    void print_summary() const {
        const auto get = nanoseconds_.find("BM_RawPointGet");
        if (get == nanoseconds_.end()) return;
        std::printf("\n%-28s %14s %14s %12s\n", "operation", "time/op (us)", "point get (us)",
                    "x point get");
        for (const auto& [name, ns] : nanoseconds_) {
            if (name == get->first) continue;
            std::printf("%-28s %14.1f %14.3f %12.0f\n", name.c_str(), ns / 1e3, get->second / 1e3,
                        ns / get->second);
        }
    }

  private:
    std::map<std::string, double> nanoseconds_;
};

}  // namespace

BENCHMARK(BM_RawPointGet);
BENCHMARK(BM_DbAddReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbFetchAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbRescheduleSnapshots)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
