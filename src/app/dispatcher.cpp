#include "app/dispatcher.h"

#include <memory>
#include <optional>
#include <variant>

#include "app/commands.h"
#include "json/json.h"
#include "app/runtime.h"
#include "app/settings.h"
#include "sub/ip_check.h"

namespace twvpn_desktop {
namespace {

using nlohmann::json;

// Why an argument was refused, in the shell's own words.
struct ArgumentError {
  std::string text;
};

template <class T>
using Argument = std::variant<T, ArgumentError>;

std::string argument_prefix(const CommandCall& call, const char* name) {
  return "command " + call.name + ": argument \"" + name + "\" ";
}

// The argument's value, or nullptr when the call lacks it.
const json* argument_value(const CommandCall& call, const char* name) {
  if (!call.arguments.is_object()) return nullptr;
  const auto found = call.arguments.find(name);
  return found == call.arguments.end() ? nullptr : &*found;
}

Argument<std::string> string_argument(const CommandCall& call, const char* name) {
  const json* value = argument_value(call, name);
  if (!value) return ArgumentError{argument_prefix(call, name) + "is missing"};
  if (!value->is_string()) {
    return ArgumentError{argument_prefix(call, name) + "must be a string, not " + value->type_name()};
  }
  return value->get<std::string>();
}

// Read as the settings file reads its mode, so the tagged form {"proxy": null} counts too.
Argument<Mode> mode_argument(const CommandCall& call) {
  const json* value = argument_value(call, "mode");
  if (!value) return ArgumentError{argument_prefix(call, "mode") + "is missing"};
  const std::string text = value->dump(-1, ' ', false, json::error_handler_t::replace);
  if (const auto node = parse_json_strict(text)) {
    if (const auto mode = read_mode_json(*node)) return *mode;
  }
  return ArgumentError{argument_prefix(call, "mode") + "must be \"tun\" or \"proxy\", not " + text};
}

// Reads the argument, or rejects the call and gives nothing.
template <class T>
std::optional<T> take(Argument<T> argument, Reply& reply) {
  if (auto* error = std::get_if<ArgumentError>(&argument)) {
    reply.reject(json_string(error->text));
    return std::nullopt;
  }
  return std::get<T>(std::move(argument));
}

void answer(Reply& reply, const Result<StateView>& result) {
  if (result) {
    reply.resolve(serialize_view(*result));
  } else {
    reply.reject(json_string(result.error()));
  }
}

void answer(Reply& reply, const Result<IpInfo>& result) {
  if (result) {
    reply.resolve(serialize_ip_info(*result));
  } else {
    reply.reject(json_string(result.error()));
  }
}

// The reply moves into the continuation that answers through it.
std::shared_ptr<Reply> share(Reply reply) { return std::make_shared<Reply>(std::move(reply)); }

// An asynchronous command: its body blocks, so it runs on the blocking side, and the
// answer follows from a worker.
template <class Body>
void run_as_task(Reply reply, Body body) {
  spawn_blocking_then(std::move(body), [reply = share(std::move(reply))](const auto& result) {
    answer(*reply, result);
  });
}

}  // namespace

void dispatch_command(const App& app, CommandCall call) {
  Reply& reply = call.reply;
  const std::string& name = call.name;

  if (name == "get_state") {
    reply.resolve(serialize_view(commands::get_state(*app.state)));
  } else if (name == "disconnect") {
    reply.resolve(serialize_view(commands::disconnect(app)));
  } else if (name == "set_lang") {
    if (auto lang = take(string_argument(call, "lang"), reply)) {
      reply.resolve(serialize_view(commands::set_lang(app, *lang)));
    }
  } else if (name == "sign_out") {
    reply.resolve(serialize_view(commands::sign_out(app)));
  } else if (name == "open_page") {
    if (auto page = take(string_argument(call, "page"), reply)) {
      commands::open_page(app, *page);
      reply.resolve("null");
    }
  } else if (name == "refresh") {
    run_as_task(std::move(reply), [app] { return commands::refresh(app); });
  } else if (name == "sign_in") {
    if (auto input = take(string_argument(call, "input"), reply)) {
      run_as_task(std::move(reply), [app, input = std::move(*input)] { return commands::sign_in(app, input); });
    }
  } else if (name == "connect") {
    connect_async(app, [reply = share(std::move(reply))](const Result<StateView>& result) {
      answer(*reply, result);
    });
  } else if (name == "set_mode") {
    if (auto mode = take(mode_argument(call), reply)) {
      run_as_task(std::move(reply), [app, mode = *mode] { return commands::set_mode(app, mode); });
    }
  } else if (name == "check_ip") {
    run_as_task(std::move(reply), [state = app.state] { return check_ip_command(*state); });
  } else {
    reply.reject(json_string("unknown command " + json_string(name)));
  }
}

}  // namespace twvpn_desktop
