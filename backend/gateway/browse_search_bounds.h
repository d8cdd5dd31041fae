#pragma once
// The bounds of a Browse search: the "search" argument of the two browse procedures is refused
// before any database work when it has more words, a longer word or more characters than the
// configuration allows. Words are split as the procedures split them: at blanks and at ">".

#include "gateway_config.h"
#include "postgrest_sql.h"
#include "platform/json_fwd.h"

#include <QString>

#include <optional>

namespace browse_search {

// Whether `function` is a browse procedure whose "search" argument is bounded.
bool takesSearch(const QString& function);

// The refusal (400, 22023) of a search text over the bounds; none when it is within them.
std::optional<pgrst::RestError> checkText(const QString& search, const GatewayConfig& config);

// The refusal of a call to a browse procedure whose "search" argument (text) is over the bounds;
// none for other functions, other arguments and searches within them.
std::optional<pgrst::RestError> checkCall(const QString& function, const Json& args, const GatewayConfig& config);

}  // namespace browse_search
