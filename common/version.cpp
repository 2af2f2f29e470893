/*
 * Converts handshake messages between their eight wire bytes and a command with a version, and
 * builds the texts that report handshake errors. command_bytes gives each command's five ASCII
 * bytes, and encode_version_message puts them before major, minor and patch. parse_version_message
 * reads that layout back. The error texts nest: a VersionError's text includes its PacketError's,
 * which includes the IoError's.
 */
#include "common/version.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace keeper_common {

namespace {

std::string byte_list(const std::array<std::uint8_t, 5>& bytes) {
    return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace

std::string Version::display() const { return fmt::format("Version {{ {}.{}.{} }}", major, minor, patch); }

std::array<std::uint8_t, 5> command_bytes(VersionCommand command) {
    switch (command) {
        case VersionCommand::Ver: return {'m', 'm', 'v', 'e', 'r'};
        case VersionCommand::VerAck: return {'m', 'm', 'v', 'a', 'c'};
        case VersionCommand::VerNack: return {'m', 'm', 'v', 'n', 'a'};
    }
    // Reached only for a value outside the three commands; it gives five zero bytes.
    return {};
}

std::string display(VersionCommand command) {
    // Any command other than VerAck and VerNack is named Ver.
    const char* name = "Ver (mmver: ";
    if (command == VersionCommand::VerAck) name = "VerAck (mmvac: ";
    if (command == VersionCommand::VerNack) name = "VerNack (mmvna: ";
    return name + byte_list(command_bytes(command)) + ")";
}

std::string PacketError::display() const {
    if (const auto* io = std::get_if<IoError>(&kind)) return "IO error: " + io->display();
    return "Invalid command: " + byte_list(std::get<InvalidCommand>(kind).bytes);
}

std::string VersionError::display() const {
    if (const auto* p = std::get_if<PacketError>(&kind)) return "Version error: " + p->display();
    if (const auto* c = std::get_if<InvalidCommand>(&kind)) {
        return "Invalid command " + keeper_common::display(c->command) + ", expected VER ('mmver') command " +
               c->version.display();
    }
    const auto& v = std::get<InvalidVersion>(kind);
    return "Invalid version " + v.client.display() + ", latest available " + v.server.display();
}

std::expected<VersionMessage, PacketError> parse_version_message(const std::array<std::uint8_t, 8>& bytes) {
    std::array<std::uint8_t, 5> command{};
    std::copy_n(bytes.begin(), 5, command.begin());
    // The version is read whatever the command: "mmver" followed by 1, 0, 3 gives Ver with version
    // 1.0.3.
    const Version version{bytes[5], bytes[6], bytes[7]};
    if (command[0] == 'm' && command[1] == 'm' && command[2] == 'v') {
        if (command[3] == 'e' && command[4] == 'r') return VersionMessage{VersionCommand::Ver, version};
        if (command[3] == 'a' && command[4] == 'c') return VersionMessage{VersionCommand::VerAck, version};
        if (command[3] == 'n' && command[4] == 'a') return VersionMessage{VersionCommand::VerNack, version};
    }
    // Any other five bytes are kept as found, so that the error text can list them.
    return std::unexpected(PacketError{PacketError::InvalidCommand{command}});
}

std::array<std::uint8_t, 8> encode_version_message(VersionCommand command, Version version) {
    const auto cmd = command_bytes(command);
    // This is the same layout that parse_version_message reads, so parsing these bytes gives back
    // the same command and version.
    return {cmd[0], cmd[1], cmd[2], cmd[3], cmd[4], version.major, version.minor, version.patch};
}

}  // namespace keeper_common
