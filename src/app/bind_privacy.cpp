/*
 * Puts the privacy handlers into the caller's table through the same list and loop as the other
 * binders. No other binder uses these keys, so the entries don't depend on the order in which the
 * binders run.
 */
#include "app/bind_privacy.h"

#include <utility>

#include "api/privacy/ai_incident.h"
#include "api/privacy/audit_log.h"
#include "api/privacy/compliance.h"
#include "api/privacy/consent.h"
#include "api/privacy/freeze.h"
#include "api/privacy/network_log.h"
#include "api/privacy/persons_data.h"
#include "api/privacy/reminders.h"

namespace mavlet::app {

void bindPrivacyRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    // Setting, removing and reading the processing freeze are three rows; dropping one would leave
    // the other two bound, with no error at compile time.
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::ListAuditLog", api::ListAuditLog},
        {"Handler::VerifyAuditChain", api::VerifyAuditChain},
        {"Handler::RedactAuditEntry", api::RedactAuditEntry},
        {"Handler::RedactAuditEntriesBulk", api::RedactAuditEntriesBulk},
        {"Handler::ListConsent", api::ListConsent},
        {"Handler::GrantConsent", api::GrantConsent},
        {"Handler::RevokeConsent", api::RevokeConsent},
        {"Handler::SetProcessingFreeze", api::SetProcessingFreeze},
        {"Handler::RemoveProcessingFreeze", api::RemoveProcessingFreeze},
        {"Handler::GetProcessingFreeze", api::GetProcessingFreeze},
        {"Handler::ListReminders", api::ListReminders},
        {"Handler::AckReminder", api::AckReminder},
        {"Handler::ReportAIIncident", api::ReportAIIncident},
        {"Handler::ServeComplianceMatrix", api::ServeComplianceMatrix},
        {"Handler::GetNetworkLog", api::GetNetworkLog},
        {"Handler::DeletePersonAllData", api::DeletePersonAllData},
        {"Handler::ExportPersonData", api::ExportPersonData},
    };
    // Only binds the routes; none of the listed functions is called directly in this loop.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
