// The stored provider keys that stand in for a CLI sign-in.
#pragma once

#include "agentruntime/detector.h"

namespace rezaza::database {
class ProviderRepository;
}

namespace rezaza::agentruntime {

// A KeyLookup over the stored provider records: of the given ids, in their order, those
// whose record exists and holds an API key that is not blank after trimming. A record or
// key that cannot be read counts as no key; without a repository the lookup finds none.
// `repo` must outlive the lookup.
KeyLookup ProviderKeyLookup(database::ProviderRepository* repo);

}  // namespace rezaza::agentruntime
