/*
 * Checks a settings request against fixed limits before a save goes on, and builds the error texts
 * for refused requests and database failures. The top-level numbers are checked first, then the
 * destination list or the single terminal, then the symbol mappings. The first broken rule ends
 * the check and its text is the error.
 */
#include "routing/settings.hpp"

#include "routing/symbols.hpp"
#include "support/sqlite.hpp"

#include <cmath>
#include <set>

namespace tessarine::routing {

namespace {

constexpr double max_fixed_volume_lots = 1000;
constexpr std::int64_t min_signal_age_seconds = 5;
constexpr std::int64_t max_signal_age_seconds = 600;
constexpr double max_volume_multiplier = 100;

bool is_valid_volume(double lots)
{
    return is_positive_finite(lots) && lots <= max_fixed_volume_lots;
}

// The caller must have seen that the list is present, because the optional is dereferenced at
// once.
Result<void, Error> validate_destinations(const RoutingSettingsRequest& request)
{
    const auto& destinations = *request.destinations;
    if (request.enabled) {
        bool any_enabled = false;
        for (const auto& destination : destinations)
            any_enabled = any_enabled || destination.enabled;
        if (!any_enabled)
            return settings_refusal("enable at least one destination before enabling routing");
    }
    std::set<std::string, std::less<>> keys;
    for (const auto& destination : destinations) {
        // An entry without a destination id is keyed by its terminal id, which the store also uses
        // as the id of a new row. One entry with destination id T1 and another with only terminal
        // id T1 therefore share a key, and the second is refused.
        const auto& key = destination.destination_id ? destination.destination_id : destination.terminal_id;
        if (!key)
            return settings_refusal("each destination must name a destination or a terminal");
        if (!keys.insert(*key).second)
            return settings_refusal("a terminal cannot be listed as two destinations");
        if (!is_positive_finite(destination.volume_multiplier) || destination.volume_multiplier > max_volume_multiplier)
            return settings_refusal("destination volume multiplier must be between 0 and 100");
        if (destination.fixed_volume && !is_valid_volume(*destination.fixed_volume))
            return settings_refusal("destination volume must be between 0 and 1000 lots");
    }
    return {};
}

Result<void, Error> validate_mappings(const std::vector<SymbolMapping>& mappings)
{
    std::set<std::string, std::less<>> providers;
    for (const auto& mapping : mappings) {
        // Duplicates are looked for in the normalized form, the one a save stores, so two
        // spellings that normalize to the same text are refused.
        auto provider = normalize_provider_symbol(mapping.provider_symbol);
        if (!is_valid_symbol(provider) || !is_valid_symbol(normalize_broker_symbol(mapping.broker_symbol)))
            return settings_refusal("symbol mappings contain an invalid symbol");
        if (!providers.insert(std::move(provider)).second)
            return settings_refusal("provider symbols must be unique");
        // The maximum needs only a finite check of its own, since it must also reach a minimum
        // that is already positive. A range of 0.01 to 50 with step 0.01 passes; a minimum of 1
        // with a maximum of 0.5 fails.
        bool volumes_valid = is_positive_finite(mapping.volume_min) && std::isfinite(mapping.volume_max)
            && mapping.volume_max >= mapping.volume_min && is_positive_finite(mapping.volume_step);
        if (!volumes_valid)
            return settings_refusal("mapping volume constraints are invalid");
    }
    return {};
}

}

Result<void, Error> settings_refusal(std::string_view message)
{
    return fail(Error { std::string(message) });
}

Result<void, Error> validate_routing_settings(const RoutingSettingsRequest& request)
{
    if (!is_valid_volume(request.fixed_volume))
        return settings_refusal("fixed volume must be between 0 and 1000 lots");
    if (request.max_signal_age_seconds < min_signal_age_seconds || request.max_signal_age_seconds > max_signal_age_seconds)
        return settings_refusal("maximum signal age must be between 5 and 600 seconds");
    if (request.partial_close_fraction
        && (!is_positive_finite(*request.partial_close_fraction) || *request.partial_close_fraction >= 1.0))
        return settings_refusal("partial close share must be between 0 and 1");
    // An absent list and an empty one differ: with routing on, the first needs terminal_id, while
    // the second is refused for having no enabled destination.
    if (!request.destinations) {
        if (request.enabled && !request.terminal_id)
            return settings_refusal("select a terminal before enabling routing");
    } else {
        TRY(validate_destinations(request));
    }
    if (request.enabled && request.mappings.empty())
        return settings_refusal("add at least one symbol mapping before enabling routing");
    return validate_mappings(request.mappings);
}

Error persistence_error(const support::sqlite::Error& cause)
{
    return Error { "local routing persistence failed: " + cause.text() };
}

std::string platform_name_for(std::string_view destination_type)
{
    if (destination_type == "MT5_LOCAL")
        return "MetaTrader 5";
    if (destination_type == "MT4_LOCAL")
        return "MetaTrader 4";
    return std::string(destination_type);
}

}
