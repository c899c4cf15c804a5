#include "update/apply/apply_transaction.h"

namespace plumtessel::main {

Result<std::string> performApplyUpdateTransaction(const ApplyUpdatePlan&, const ValidatedApplyUpdateContext&,
                                                  ApplyUpdatePhase&, bool&) {
  return fail(Error::NotBuiltYet);
}

}  // namespace plumtessel::main
