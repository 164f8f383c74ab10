/*
 * Accepts a query only when its profile can be identified.
 */
#include "pkg/plugin/utils.h"

namespace plugin {

bool validateQuery(const query::QueryModel& model) {
  return model.Profile.MembershipType != 0 && !model.Profile.MembershipId.empty();
}

}  // namespace plugin
