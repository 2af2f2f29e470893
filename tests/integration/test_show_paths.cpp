// Show directories as a user names them, against the built service: a backslash
// is an ordinary character of a name, a path holding a zero byte names no
// folder or file, and a saved location that reaches its show through a
// symbolic link keys the one workspace of that show.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/messages/codec.hpp"
#include "keeper_workspace.pb.h"
#include "support/testutil.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using testutil::Program;

constexpr auto k_reply_timeout = std::chrono::seconds(60);
constexpr const char* k_first_ref = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_second_ref = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string account_name() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return "Unknown";
    }
    return entry.pw_name;
}

// One connection of the host application: the handshake, then one request at a
// time; notifications that arrive before a reply are passed over.
class Host {
  public:
    explicit Host(const fs::path& socket) : socket_(socket, k_reply_timeout) {
        if (!socket_.connected()) throw std::runtime_error("cannot connect to the service");
        socket_.write_all(std::string("mmver\x01\x00\x00", 8));
        if (socket_.read_exact(8) != std::string("mmvac\x01\x00\x00", 8)) {
            throw std::runtime_error("the service refused the handshake");
        }
    }

    ws::ReplyEnvelope start(const std::string& show) {
        ws::ClientMessage message;
        message.mutable_payload()->mutable_start()->set_show_directory(show);
        return ask(message);
    }

    ws::ReplyEnvelope add(const std::string& uuid, const std::string& url) {
        ws::ClientMessage message;
        message.mutable_payload()->mutable_add_media_reference()->set_uuid(uuid);
        message.mutable_payload()->mutable_add_media_reference()->set_url(url);
        return ask(message);
    }

  private:
    ws::ReplyEnvelope ask(ws::ClientMessage& message) {
        std::string id = "r";
        id += std::to_string(++counter_);
        message.mutable_payload()->mutable_header()->set_id(id);
        const auto bytes = keeper_common::messages::encode_message(message);
        if (!socket_.write_packet(std::string(bytes.begin(), bytes.end()))) {
            ADD_FAILURE() << "cannot send " << id;
            return {};
        }
        while (auto payload = socket_.read_packet()) {
            auto decoded = keeper_common::messages::decode_as<ws::ServerMessage>(
                std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()));
            if (!decoded) break;
            if (decoded->has_notification()) continue;
            EXPECT_EQ(decoded->reply().header().id(), id);
            return decoded->reply();
        }
        ADD_FAILURE() << "no reply to " << id;
        return {};
    }

    testutil::SocketClient socket_;
    int counter_ = 0;
};

std::set<std::string> uuids_of(const ws::ReplyEnvelope& reply) {
    std::set<std::string> out;
    for (const auto& update : reply.success().start().references()) out.insert(update.uuid());
    return out;
}

class ShowPaths : public ::testing::Test {
  protected:
    testutil::ScratchDir scratch;
    std::unique_ptr<Program> service;

    fs::path state() const { return scratch.path() / "state"; }
    fs::path data() const { return scratch.path() / "data"; }
    fs::path runtime() const { return scratch.path() / "run"; }
    fs::path app_folder() const { return data() / "Quillmarsh" / "Orvalis"; }
    fs::path config_file() const { return app_folder() / "media-manager.toml"; }
    fs::path socket_path() const { return runtime() / ("qm_mm_" + account_name() + ".sock"); }

    // A show directory with "Media/Assets" and one media file "clip.mov" in it.
    static fs::path make_show(const fs::path& show) {
        fs::create_directories(show / "Media" / "Assets");
        testutil::write_file(show / "Media" / "Assets" / "clip.mov", "not really a movie");
        return show;
    }

    static fs::path clip_of(const fs::path& show) { return show / "Media" / "Assets" / "clip.mov"; }

    std::set<std::string> meta_folders() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(app_folder() / "Workspaces", ec)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::string log_text() const {
        std::string all;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(state() / "Quillmarsh/Orvalis/Logs", ec)) {
            all += testutil::read_file(entry.path());
        }
        return all;
    }

    void start_service() {
        fs::create_directories(runtime());
        const auto env = testutil::environment_with({{"XDG_STATE_HOME", state().string()},
                                                     {"XDG_DATA_HOME", data().string()},
                                                     {"XDG_RUNTIME_DIR", runtime().string()},
                                                     {"NO_COLOR", "1"},
                                                     {"KEEPER_LOG", "debug"}});
        const auto windows_before = count_of("Hidden window created successfully.");
        service = std::make_unique<Program>(testutil::built_program("mediakeeper/mediakeeper"),
                                            std::vector<std::string>{}, env, scratch.path());
        ASSERT_TRUE(testutil::wait_until(
            [&] {
                // SIGTERM stops the service cleanly once its hidden window exists.
                return count_of("Hidden window created successfully.") > windows_before &&
                       fs::exists(socket_path());
            },
            std::chrono::seconds(30)))
            << service->err();
    }

    void stop_service() {
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait(), 0) << service->err();
    }

    std::size_t count_of(const std::string& text) const {
        const auto log = log_text();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cout << "---- service log ----\n"
                      << log_text() << "---- stderr ----\n"
                      << (service ? service->err() : "") << '\n';
        }
    }
};

TEST_F(ShowPaths, ABackslashInAFolderNameMakesAnotherShow) {
    const fs::path backslashed = make_show(scratch.path() / "shows" / "a\\b");
    const fs::path nested = make_show(scratch.path() / "shows" / "a" / "b");
    start_service();

    Host first(socket_path());
    auto started = first.start(backslashed.string());
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    ASSERT_TRUE(first.add(k_first_ref, clip_of(backslashed).string()).has_success());

    Host second(socket_path());
    started = second.start(nested.string());
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    EXPECT_TRUE(uuids_of(started).empty());
    ASSERT_TRUE(second.add(k_second_ref, clip_of(nested).string()).has_success());

    EXPECT_EQ(meta_folders().size(), 2U);
    EXPECT_EQ(uuids_of(Host(socket_path()).start(backslashed.string())),
              std::set<std::string>{k_first_ref});
    EXPECT_EQ(uuids_of(Host(socket_path()).start(nested.string())),
              std::set<std::string>{k_second_ref});
    stop_service();
}

TEST_F(ShowPaths, AZeroByteInAPathNamesNothingAndNothingIsSaved) {
    const fs::path show = make_show(scratch.path() / "shows" / "Sunday");
    start_service();

    Host host(socket_path());
    auto refused = host.start(show.string() + std::string(1, '\0') + "junk");
    ASSERT_TRUE(refused.has_failure());
    EXPECT_EQ(refused.failure().error_code(), 500);
    EXPECT_NE(refused.failure().error_message().find("Invalid argument (os error 22)"),
              std::string::npos)
        << refused.failure().error_message();
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_TRUE(meta_folders().empty());

    auto started = host.start(show.string());
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    const std::string cut_url = clip_of(show).string() + std::string(1, '\0') + "junk";
    auto add = host.add(k_first_ref, cut_url);
    ASSERT_TRUE(add.has_failure());
    EXPECT_EQ(add.failure().error_code(), 500);
    EXPECT_NE(add.failure().error_message().find("Invalid argument (os error 22)"),
              std::string::npos)
        << add.failure().error_message();
    EXPECT_TRUE(uuids_of(Host(socket_path()).start(show.string())).empty());
    stop_service();
}

TEST_F(ShowPaths, ASavedLocationThroughASymlinkKeysTheShowsOneWorkspace) {
    const fs::path show = make_show(scratch.path() / "shows" / "Sunday");
    const fs::path link = scratch.path() / "moved-away";
    fs::create_directory_symlink(show, link);
    fs::create_directories(config_file().parent_path());
    testutil::write_file(config_file(), "[workspaces]\nlocations = [\"" + link.string() + "\"]\n");
    start_service();

    Host host(socket_path());
    auto started = host.start(show.string());
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    ASSERT_TRUE(host.add(k_first_ref, clip_of(show).string()).has_success());
    EXPECT_EQ(uuids_of(Host(socket_path()).start(show.string())),
              std::set<std::string>{k_first_ref});
    EXPECT_EQ(uuids_of(Host(socket_path()).start(link.string())),
              std::set<std::string>{k_first_ref});
    EXPECT_EQ(meta_folders().size(), 1U);
    stop_service();

    start_service();
    started = Host(socket_path()).start(show.string());
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    EXPECT_EQ(uuids_of(started), std::set<std::string>{k_first_ref});
    stop_service();
}

}  // namespace
