#include "mediakeeper/db/actor.hpp"

namespace mediakeeper::db {

namespace detail {
struct DbActorState {};
}  // namespace detail

template <class M>
asio::awaitable<DbAnswer<typename M::Reply>> DbAddress::ask(M message) const {
    (void)message;
    co_return std::unexpected(keeper_common::actor::MailboxError::Closed);
}

std::expected<DbAddress, DbError> DbActor::start(const std::filesystem::path& folder) {
    return std::unexpected(DbError{DbError::RocksDB{"not opened: " + folder.string()}});
}

template asio::awaitable<DbAnswer<DbAddReference::Reply>> DbAddress::ask(DbAddReference) const;
template asio::awaitable<DbAnswer<DbRemoveReferences::Reply>> DbAddress::ask(DbRemoveReferences) const;
template asio::awaitable<DbAnswer<DbDuplicateReference::Reply>> DbAddress::ask(DbDuplicateReference) const;
template asio::awaitable<DbAnswer<DbApplyTransformation::Reply>> DbAddress::ask(DbApplyTransformation) const;
template asio::awaitable<DbAnswer<DbTriggerReferences::Reply>> DbAddress::ask(DbTriggerReferences) const;
template asio::awaitable<DbAnswer<DbFetchAll::Reply>> DbAddress::ask(DbFetchAll) const;
template asio::awaitable<DbAnswer<DbGetAllAssets::Reply>> DbAddress::ask(DbGetAllAssets) const;
template asio::awaitable<DbAnswer<DbSaveGenerationResult::Reply>> DbAddress::ask(DbSaveGenerationResult) const;
template asio::awaitable<DbAnswer<DbFindAssetByPath::Reply>> DbAddress::ask(DbFindAssetByPath) const;
template asio::awaitable<DbAnswer<DbRescheduleSnapshots::Reply>> DbAddress::ask(DbRescheduleSnapshots) const;

}  // namespace mediakeeper::db
