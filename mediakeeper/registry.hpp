#pragma once

// The subscribers of one workspace: the connections that receive its
// reference states. They are held weakly: a connection that has gone is
// forgotten at the next publication or subscription, if its own unsubscribing
// at its end has not removed it before.

#include <variant>
#include <vector>

#include "common/actor/actor.hpp"
#include "keeper_workspace.pb.h"

namespace mediakeeper {

/// A connection's weak recipient of the reference states it is sent.
using ReferenceUpdateRecipient =
    keeper_common::actor::WeakRecipient<keeper::workspace::ReferenceUpdate>;

/// Subscribes a connection to a workspace's reference states.
struct Subscribe {
    ReferenceUpdateRecipient recipient;
};

/// Ends a connection's subscription; nothing happens if it has none.
struct Unsubscribe {
    ReferenceUpdateRecipient recipient;
};

/// The message a connection sends to a workspace about its subscription; it
/// has no reply.
using Subscription = std::variant<Subscribe, Unsubscribe>;

/// The connections subscribed to one workspace, one entry per connection
/// mailbox. Used on the workspace's thread only.
class SubscriptionRegistry {
  public:
    /// Applies a `Subscription` message at once.
    void apply(const Subscription& subscription);

    /// Adds the recipient's connection; a connection already subscribed keeps
    /// its one entry. Entries of connections that are gone are forgotten.
    void subscribe(const ReferenceUpdateRecipient& recipient);

    /// Removes the entry of the recipient's connection, if any.
    void unsubscribe(const ReferenceUpdateRecipient& recipient);

    /// The recipients whose connections still exist; entries of connections
    /// that are gone are forgotten.
    [[nodiscard]] std::vector<ReferenceUpdateRecipient> live_subscribers();

    /// Queues a copy of `update` for every live subscriber, without waiting and
    /// whatever its mailbox holds; a mailbox closed meanwhile drops its copy.
    void publish(const keeper::workspace::ReferenceUpdate& update);

    /// The number of entries, including those of connections gone since the
    /// last publication or subscription.
    [[nodiscard]] std::size_t size() const { return subscribers_.size(); }

  private:
    void forget_dead();

    std::vector<ReferenceUpdateRecipient> subscribers_;
};

}  // namespace mediakeeper
