// Death notices: recipients, and linking them to binders.
#include <android/binder_ibinder.h>

#include <new>

#include "binder/death_recipient.h"
#include "session/remote_binder.h"
#include "testing/observation.h"

using binder_host::Call;
using binder_host::enterCall;
using binder_host::observeCall;

extern "C" {

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
    AIBinder_DeathRecipient_onBinderDied onBinderDied) {
  observeCall(Call::AIBinder_DeathRecipient_new, onBinderDied == nullptr);
  if (onBinderDied == nullptr) return nullptr;
  try {
    // The handle only points to shared state, so a link can outlive the handle without dangling.
    return new AIBinder_DeathRecipient{
        std::make_shared<binder_host::RecipientState>(onBinderDied)};
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Waits while a notice for this recipient runs on another thread, so the caller must not hold a
// lock that the callback needs. Called from inside the callback, it does not wait.
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
  observeCall(Call::AIBinder_DeathRecipient_delete, recipient == nullptr);
  if (recipient == nullptr) return;
  // The binders' links keep the state, but it never fires again.
  recipient->state->markDeleted();
  delete recipient;
}

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie) {
  if (auto rc = enterCall(Call::AIBinder_linkToDeath, binder == nullptr); rc != STATUS_OK) {
    return rc;
  }
  if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
  binder_host::RemoteBinder* remote = binder_host::asRemote(binder);
  // Death links exist only on remote binders, so a local one is refused.
  if (remote == nullptr) return STATUS_INVALID_OPERATION;
  try {
    // Fails with STATUS_DEAD_OBJECT once the binder's death has been taken for delivery; no notice
    // follows for such a late link.
    return remote->death_links.link(recipient->state, cookie);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie) {
  if (auto rc = enterCall(Call::AIBinder_unlinkToDeath, binder == nullptr); rc != STATUS_OK) {
    return rc;
  }
  if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
  binder_host::RemoteBinder* remote = binder_host::asRemote(binder);
  if (remote == nullptr) return STATUS_INVALID_OPERATION;
  // Recipient and cookie must both match: a link made with one cookie is not found with another
  // and gives STATUS_NAME_NOT_FOUND. After the death the links are gone, and the answer is
  // STATUS_DEAD_OBJECT.
  return remote->death_links.unlink(recipient->state.get(), cookie);
}

}  // extern "C"
