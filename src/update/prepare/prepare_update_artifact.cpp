/*
 * Joins base, encoded name and transaction id into one download URL.
 */
#include "update/prepare/prepare_update.h"

#include "platform/uri.h"

namespace plumtessel::prepare_update {

std::string artifactUrl(std::string_view base, std::string_view name, std::string_view transaction_id) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url;
  // Encoding makes at most three bytes of one; 8 covers "/" and "?cache=".
  url.reserve(base.size() + name.size() * 3 + transaction_id.size() + 8);
  url += base;
  url += '/';
  platform::uri::percentEncode(name, url);
  url += "?cache=";
  url += transaction_id;
  return url;
}

}  // namespace plumtessel::prepare_update
