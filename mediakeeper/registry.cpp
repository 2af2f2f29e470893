#include "mediakeeper/registry.hpp"

#include <algorithm>

namespace mediakeeper {

void SubscriptionRegistry::apply(const Subscription& subscription) {
    if (const auto* subscribe_message = std::get_if<Subscribe>(&subscription)) {
        subscribe(subscribe_message->recipient);
    } else {
        unsubscribe(std::get<Unsubscribe>(subscription).recipient);
    }
}

void SubscriptionRegistry::subscribe(const ReferenceUpdateRecipient& recipient) {
    // Entries of connections that are gone go here too, so that a workspace
    // that never publishes keeps no more entries than it has connections.
    forget_dead();
    if (std::ranges::find(subscribers_, recipient) == subscribers_.end())
        subscribers_.push_back(recipient);
}

void SubscriptionRegistry::forget_dead() {
    std::erase_if(subscribers_, [](const ReferenceUpdateRecipient& r) { return !r.is_alive(); });
}

void SubscriptionRegistry::unsubscribe(const ReferenceUpdateRecipient& recipient) {
    std::erase(subscribers_, recipient);
}

std::vector<ReferenceUpdateRecipient> SubscriptionRegistry::live_subscribers() {
    forget_dead();
    return subscribers_;
}

void SubscriptionRegistry::publish(const keeper::workspace::ReferenceUpdate& update) {
    for (const auto& subscriber : live_subscribers()) (void)subscriber.tell(update);
}

}  // namespace mediakeeper
