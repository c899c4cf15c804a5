#pragma once
// What killed update runs leave behind, and its removal. A run of update
// preparation or update application that is killed (or loses its power) at
// any point may leave files and trees that no later run of the ordinary
// road touches again. The next run that succeeds removes them, each
// recognised by its exact name and kind; nothing else is touched, and a
// failed removal is left for the run after it.
//
// Beside the application bundle `<bundle>`:
//   `<bundle>.prepared-<build hash>`  directory, empty or without its
//       recipe `<build hash>.recipe.json` in self-extraction: a prepared
//       bundle whose removal or whose update was interrupted;
//   `<bundle>.update-<32 hex>`        directory: the temporary tree of an
//       interrupted schema-1 update.
// In `self-extraction`:
//   `<16 hex>`                        regular file: the temporary file of an
//       interrupted atomic write of a recipe or the record;
//   `.patch-<32 hex>-<step>.partial`  regular file: an interrupted download of
//       a patch (step 0 to 63, no leading zeros).
// In the install root (update application only, see below):
//   `.plumtessel-update-<32 hex>.json` and `plumtessel-update-<32 hex>`
//       regular files: the plan and the helper copy of an interrupted update;
//   `<16 hex>` and `.uninstall-<16 hex>` regular files: the temporary files
//       of an interrupted write of the uninstall manifest, an apply result or
//       the uninstall manager.
//
// Every sweep runs under the preparation lock, which both preparation and
// update application hold, so no other update run is using what it finds.
// The install root's names are swept by update application only, which also
// holds the install root's lock then: a preparation runs beside the
// application, which may be about to start the very helper of a plan.

#include <optional>
#include <string_view>

#include "platform/io.h"

namespace plumtessel::prepare_update {

// Beside the bundle: every orphaned prepared bundle but `keep_hash`'s, and
// every temporary tree of a schema-1 update.
void removeLeftoversBesideBundle(platform::Io& io, const platform::Dir& app_parent, std::string_view bundle_name,
                                 const platform::Dir& self_extraction, std::optional<std::string_view> keep_hash);

// In self-extraction: temporary files of atomic writes and partial patches.
void removeStoreLeftovers(platform::Io& io, const platform::Dir& self_extraction);

// In the install root: plans and helper copies of other transactions than
// `own_transaction_id`, and temporary files of atomic writes.
void removeInstallRootLeftovers(platform::Io& io, const platform::Dir& install_root,
                                std::string_view own_transaction_id);

}  // namespace plumtessel::prepare_update
