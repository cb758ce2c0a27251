/*
 * Reads the payloads that callback handlers receive, which hold either a full model record or only
 * its bare messages, and brings both to one form. Each function tries the record type first, then
 * the bare type, and otherwise gives std::nullopt.
 */
#include "internal/agent/kernel/model_callback.h"

#include <utility>

namespace talveron::agent::kernel {

std::optional<ModelCallbackInput> ModelCallbackInputOf(const CallbackInput& input) {
  // The pointer form of any_cast gives null on a type mismatch, where the reference form would
  // throw.
  if (const auto* record = std::any_cast<ModelCallbackInput>(&input)) return *record;
  if (const auto* messages = std::any_cast<std::vector<Message>>(&input)) {
    ModelCallbackInput record;
    record.messages = *messages;
    return record;
  }
  return std::nullopt;
}

std::optional<ModelCallbackOutput> ModelCallbackOutputOf(const CallbackOutput& output) {
  if (const auto* record = std::any_cast<ModelCallbackOutput>(&output)) return *record;
  if (const auto* message = std::any_cast<Message>(&output)) {
    ModelCallbackOutput record;
    record.message = *message;
    if (message->response_meta) record.token_usage = message->response_meta->usage;
    return record;
  }
  return std::nullopt;
}

std::optional<Message> TakeCallbackMessage(CallbackOutput&& output) {
  // A record that holds no message ends here too, with std::nullopt.
  if (auto* record = std::any_cast<ModelCallbackOutput>(&output)) return std::move(record->message);
  if (auto* message = std::any_cast<Message>(&output)) return std::move(*message);
  return std::nullopt;
}

}  // namespace talveron::agent::kernel
