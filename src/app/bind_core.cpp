/*
 * Fills the table from two sources. Most entries come from a list of functions bound to the shared
 * handler, as in the other binders, while three token entries are built by factory functions that
 * take the token store instead. The two groups use different key prefixes, so neither overwrites
 * the other.
 */
#include "app/bind_core.h"

#include <utility>

#include "api/core/admin.h"
#include "api/core/health.h"
#include "api/core/progress.h"
#include "api/core/second_factor.h"
#include "api/core/settings.h"
#include "api/core/system_handlers.h"

namespace mavlet::app {

// The handler and the token store serve separate entries: no token route receives h here, and no
// listed route receives tokens.
void bindCoreRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h, std::shared_ptr<api::TokenStore> tokens) {
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::SetPassword", api::SetPassword},
        {"Handler::Login", api::Login},
        {"Handler::AuthStatus", api::AuthStatus},
        {"Handler::Setup2FA", api::Setup2FA},
        {"Handler::Confirm2FA", api::Confirm2FA},
        {"Handler::Verify2FA", api::Verify2FA},
        {"Handler::Disable2FA", api::Disable2FA},
        {"Handler::RegisterWebAuthnBegin", api::RegisterWebAuthnBegin},
        {"Handler::RegisterWebAuthnFinish", api::RegisterWebAuthnFinish},
        {"Handler::AuthenticateWebAuthnBegin", api::AuthenticateWebAuthnBegin},
        {"Handler::AuthenticateWebAuthnFinish", api::AuthenticateWebAuthnFinish},
        {"Handler::DisableWebAuthn", api::DisableWebAuthn},
        {"Handler::GetAllSettings", api::GetAllSettings},
        {"Handler::GetSetting", api::GetSetting},
        {"Handler::SetSetting", api::SetSetting},
        {"Handler::SetBatchSettings", api::SetBatchSettings},
        {"Handler::GetConfig", api::GetConfig},
        {"Handler::UpdateConfig", api::UpdateConfig},
        {"Handler::GetTasksProgress", api::GetTasksProgress},
        {"Handler::MigratePaths", api::MigratePaths},
        {"Handler::GetHealth", api::GetHealth},
        {"Handler::CheckFileIntegrity", api::CheckFileIntegrity},
    };
    // Covers only the "Handler::" keys; the token routes don't fit the pair list because they are
    // made from tokens rather than from h and an api::Route.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);

    // All three factories get the same store pointer, so the exchange, show and rotate routes work
    // on one TokenStore. Giving one of them a separate store would let them disagree about the
    // token.
    b["inline::exchangeToken"] = api::exchangeTokenRoute(tokens);
    b["inline::showToken"] = api::showTokenRoute(tokens);
    b["inline::rotateToken"] = api::rotateTokenRoute(tokens);
}

}  // namespace mavlet::app
