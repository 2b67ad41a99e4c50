#include "routing/settings.hpp"

#include "support/json.hpp"

#include <limits>

namespace tessarine::routing {

namespace json = support::json;

namespace {

enum class Presence { Required, Optional };

Error type_error(std::string_view key, std::string_view expected)
{
    return Error { "invalid type for `" + std::string(key) + "`: expected " + std::string(expected) };
}

// The member, or null when absent and optional; a missing required member is an error.
Result<const json::Value*, Error> member(const json::Value& object, std::string_view key, Presence presence)
{
    const auto* value = object.find(key);
    if (!value && presence == Presence::Required)
        return fail(Error { "missing field `" + std::string(key) + "`" });
    return value;
}

Result<bool, Error> read_bool(const json::Value& object, std::string_view key)
{
    TRY_ASSIGN(const auto* value, member(object, key, Presence::Required));
    if (!value->is_bool())
        return fail(type_error(key, "a boolean"));
    return value->as_bool();
}

Result<double, Error> read_number(const json::Value& object, std::string_view key)
{
    TRY_ASSIGN(const auto* value, member(object, key, Presence::Required));
    if (!value->is_number())
        return fail(type_error(key, "a number"));
    return value->to_double();
}

Result<std::string, Error> read_string(const json::Value& object, std::string_view key)
{
    TRY_ASSIGN(const auto* value, member(object, key, Presence::Required));
    if (!value->is_string())
        return fail(type_error(key, "a string"));
    return value->as_string();
}

template<typename T, typename Read>
Result<std::optional<T>, Error> read_nullable(const json::Value& object, std::string_view key, Read read)
{
    TRY_ASSIGN(const auto* value, member(object, key, Presence::Optional));
    if (!value || value->is_null())
        return std::optional<T> {};
    TRY_ASSIGN(T read_value, read(object, key));
    return std::optional<T>(std::move(read_value));
}

Result<std::int64_t, Error> read_int64(const json::Value& object, std::string_view key)
{
    TRY_ASSIGN(const auto* value, member(object, key, Presence::Required));
    if (value->kind() == json::Kind::I64)
        return value->as_i64();
    if (value->kind() == json::Kind::U64 && value->as_u64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value->as_u64());
    return fail(type_error(key, "a signed 64-bit integer"));
}

Result<const json::Array*, Error> read_array(const json::Value& value, std::string_view key)
{
    if (!value.is_array())
        return fail(type_error(key, "an array"));
    return &value.as_array();
}

Result<void, Error> require_object(const json::Value& value, std::string_view what)
{
    if (!value.is_object())
        return fail(Error { "invalid type for " + std::string(what) + ": expected an object" });
    return {};
}

Result<SymbolMapping, Error> read_mapping(const json::Value& value)
{
    TRY(require_object(value, "a symbol mapping"));
    SymbolMapping mapping;
    TRY_ASSIGN(mapping.provider_symbol, read_string(value, "providerSymbol"));
    TRY_ASSIGN(mapping.broker_symbol, read_string(value, "brokerSymbol"));
    TRY_ASSIGN(mapping.volume_min, read_number(value, "volumeMin"));
    TRY_ASSIGN(mapping.volume_max, read_number(value, "volumeMax"));
    TRY_ASSIGN(mapping.volume_step, read_number(value, "volumeStep"));
    return mapping;
}

Result<RoutingDestinationRequest, Error> read_destination(const json::Value& value)
{
    TRY(require_object(value, "a destination"));
    RoutingDestinationRequest destination;
    TRY_ASSIGN(destination.destination_id, read_nullable<std::string>(value, "destinationId", read_string));
    TRY_ASSIGN(destination.terminal_id, read_nullable<std::string>(value, "terminalId", read_string));
    TRY_ASSIGN(destination.enabled, read_bool(value, "enabled"));
    // Absent means 1.0; an explicit null is a wrong type.
    if (value.find("volumeMultiplier")) {
        TRY_ASSIGN(destination.volume_multiplier, read_number(value, "volumeMultiplier"));
    }
    TRY_ASSIGN(destination.fixed_volume, read_nullable<double>(value, "fixedVolume", read_number));
    return destination;
}

}

Result<RoutingSettingsRequest, Error> read_routing_settings_request(const json::Value& value)
{
    TRY(require_object(value, "the routing settings"));
    RoutingSettingsRequest request;
    TRY_ASSIGN(request.enabled, read_bool(value, "enabled"));
    TRY_ASSIGN(request.terminal_id, read_nullable<std::string>(value, "terminalId", read_string));
    TRY_ASSIGN(const auto* destinations, member(value, "destinations", Presence::Optional));
    if (destinations && !destinations->is_null()) {
        TRY_ASSIGN(const auto* elements, read_array(*destinations, "destinations"));
        request.destinations.emplace();
        for (const auto& element : *elements) {
            TRY_ASSIGN(auto destination, read_destination(element));
            request.destinations->push_back(std::move(destination));
        }
    }
    TRY_ASSIGN(request.fixed_volume, read_number(value, "fixedVolume"));
    TRY_ASSIGN(request.max_signal_age_seconds, read_int64(value, "maxSignalAgeSeconds"));
    TRY_ASSIGN(const auto* mappings_value, member(value, "mappings", Presence::Required));
    TRY_ASSIGN(const auto* mappings, read_array(*mappings_value, "mappings"));
    for (const auto& element : *mappings) {
        TRY_ASSIGN(auto mapping, read_mapping(element));
        request.mappings.push_back(std::move(mapping));
    }
    TRY_ASSIGN(request.confirmation, read_nullable<std::string>(value, "confirmation", read_string));
    TRY_ASSIGN(request.require_stop_loss, read_nullable<bool>(value, "requireStopLoss", read_bool));
    TRY_ASSIGN(request.partial_close_fraction, read_nullable<double>(value, "partialCloseFraction", read_number));
    return request;
}

Result<RoutingSettingsRequest, Error> parse_routing_settings_request(std::string_view json_text)
{
    auto parsed = json::parse(json_text);
    if (!parsed)
        return fail(Error { parsed.error().text() });
    return read_routing_settings_request(*parsed);
}

namespace {

void write_optional_string(json::Writer& writer, std::string_view key, const std::optional<std::string>& value)
{
    writer.key(key);
    if (value)
        writer.string(*value);
    else
        writer.null();
}

void write_mapping(json::Writer& writer, const SymbolMapping& mapping)
{
    writer.begin_object()
        .member_string("providerSymbol", mapping.provider_symbol)
        .member_string("brokerSymbol", mapping.broker_symbol)
        .member_f64("volumeMin", mapping.volume_min)
        .member_f64("volumeMax", mapping.volume_max)
        .member_f64("volumeStep", mapping.volume_step)
        .end_object();
}

void write_destination(json::Writer& writer, const RoutingDestinationSummary& destination)
{
    writer.begin_object()
        .member_string("destinationId", destination.destination_id)
        .member_string("destinationType", destination.destination_type)
        .member_string("platformName", destination.platform_name)
        .member_string("label", destination.label);
    write_optional_string(writer, "terminalId", destination.terminal_id);
    writer.member_string("accountLogin", destination.account_login)
        .member_string("broker", destination.broker)
        .key("connected")
        .boolean(destination.connected)
        .key("enabled")
        .boolean(destination.enabled)
        .member_f64("volumeMultiplier", destination.volume_multiplier)
        .key("fixedVolume");
    if (destination.fixed_volume)
        writer.f64(*destination.fixed_volume);
    else
        writer.null();
    writer.member_f64("effectiveVolume", destination.effective_volume).end_object();
}

void write_terminal(json::Writer& writer, const RoutingTerminalSummary& terminal)
{
    writer.begin_object()
        .member_string("id", terminal.id)
        .member_string("platformName", terminal.platform_name)
        .member_string("displayName", terminal.display_name)
        .member_string("accountLogin", terminal.account_login)
        .member_string("broker", terminal.broker)
        .key("connected")
        .boolean(terminal.connected)
        .end_object();
}

}

std::string write_routing_settings(const RoutingSettings& settings)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object().key("enabled").boolean(settings.enabled);
    write_optional_string(writer, "terminalId", settings.terminal_id);
    writer.key("destinations").begin_array();
    for (const auto& destination : settings.destinations)
        write_destination(writer, destination);
    writer.end_array()
        .member_string("sizingMode", settings.sizing_mode)
        .member_f64("fixedVolume", settings.fixed_volume)
        .member_i64("maxSignalAgeSeconds", settings.max_signal_age_seconds)
        .key("mappings")
        .begin_array();
    for (const auto& mapping : settings.mappings)
        write_mapping(writer, mapping);
    writer.end_array().key("terminals").begin_array();
    for (const auto& terminal : settings.terminals)
        write_terminal(writer, terminal);
    writer.end_array()
        .member_string("enableConfirmation", settings.enable_confirmation)
        .key("requireStopLoss")
        .boolean(settings.require_stop_loss)
        .member_f64("partialCloseFraction", settings.partial_close_fraction)
        .end_object();
    return out;
}

}
