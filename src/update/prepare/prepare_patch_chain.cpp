// Delta preparation: the installed build's archive rebuilt from its recipe,
// patched hop by hop up to the requested build and extracted into the stage.
//
// Not built yet: until it is, every preparation falls back to the full
// artifact. Whoever builds it keeps the contract of `Engine::patchChain` in
// prepare_update.h: set `staged` as soon as the stage directory exists, return
// the new build's recipe on success, pass `Canceled` on unchanged, and never
// touch anything but the stage and `self-extraction`.

#include "update/prepare/prepare_update.h"

namespace plumtessel::prepare_update {

Result<archive_recipe::Owned> Engine::patchChain() { return fail(Error::PatchChainUnavailable); }

}  // namespace plumtessel::prepare_update
