// One page of a character's activity history. Which pages a walk reads is the query layer's.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/exchange.h"
#include "pkg/bungieApi/url.h"

namespace bungieApi {
namespace {

std::string ActivityHistoryPath(std::int64_t membershipType, std::string_view membershipId,
                                std::string_view characterId) {
  return "/Platform/Destiny2/" + std::to_string(membershipType) + "/Account/" +
         EscapeKeepingUnreserved(membershipId) + "/Character/" + EscapeKeepingUnreserved(characterId) +
         "/Stats/Activities/";
}

// The process's digest key, and the MAC that uses it (null where OpenSSL offers none).
struct DigestKey {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "GMAC", nullptr);
  std::array<unsigned char, 16> key{};
  std::array<unsigned char, 12> iv{};  // one for every body: the digests are never shown anyone
  bool ok = mac != nullptr && RAND_bytes(key.data(), static_cast<int>(key.size())) == 1;

  static const DigestKey& Get() {
    static const DigestKey* key = new DigestKey;  // never freed: digests may be asked until exit
    return *key;
  }
};

}  // namespace

BodyDigest DigestOf(std::string_view body) {
  const DigestKey& key = DigestKey::Get();
  BodyDigest digest;
  bool made = false;
  if (key.ok) {
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_new(key.mac),
                                                                            &EVP_MAC_CTX_free);
    char cipher[] = "AES-128-GCM";
    auto iv = key.iv;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, iv.data(), iv.size()),
                                 OSSL_PARAM_construct_end()};
    std::size_t written = 0;
    made = context && EVP_MAC_init(context.get(), key.key.data(), key.key.size(), params) == 1 &&
           EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(body.data()), body.size()) ==
               1 &&
           EVP_MAC_final(context.get(), digest.bytes.data(), &written, digest.bytes.size()) == 1 &&
           written == digest.bytes.size();
  }
  if (!made) {
    // A digest no other body gets: what it stands for is decoded again.
    static std::atomic<std::uint64_t> unique{0};
    const std::uint64_t count = ++unique;
    digest.bytes.fill(0xff);
    std::memcpy(digest.bytes.data(), &count, sizeof count);
  }
  return digest;
}

backend::Result<HistoryPageReply> BungieAPI::RequestCharacterActivityHistory(
    const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
    std::string_view characterId, std::int64_t activityMode, std::int64_t page,
    const std::optional<BodyDigest>& known) const {
  Parameters params{{"page", {std::to_string(page)}}, {"count", {std::to_string(kHistoryPageSize)}}};
  if (activityMode != 0) params["mode"] = {std::to_string(activityMode)};
  // The envelope check's verdict rests on the bytes alone at a 200 (only a 429 adds Retry-After):
  // bytes that passed it before pass it again, to the same activities.
  return fetchJudged<HistoryPageReply>(
      context, ActivityHistoryPath(membershipType, membershipId, characterId), params,
      [&known](HttpResponse&& reply) -> Judged<HistoryPageReply> {
        const BodyDigest digest = DigestOf(reply.body);
        if (known && reply.status == 200 && digest == *known)
          return {.result = HistoryPageReply{.digest = digest, .activities = std::nullopt},
                  .throttle = std::nullopt};
        auto judged =
            JudgeEnvelope<models::DestinyActivityHistoryResults>(std::move(reply), AbsentStatus::Succeeds);
        if (!judged.result)
          return {.result = std::unexpected(std::move(judged.result.error())), .throttle = judged.throttle};
        return {.result = HistoryPageReply{.digest = digest,
                                           .activities = std::move(judged.result->Response.Activities)},
                .throttle = judged.throttle};
      });
}

backend::Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>>
BungieAPI::RequestCharacterActivityHistory(const backend::Context& context, std::int64_t membershipType,
                                           std::string_view membershipId, std::string_view characterId,
                                           std::int64_t activityMode, std::int64_t page) const {
  Parameters params{{"page", {std::to_string(page)}}, {"count", {std::to_string(kHistoryPageSize)}}};
  if (activityMode != 0) params["mode"] = {std::to_string(activityMode)};
  auto envelope = fetchEnvelope<models::DestinyActivityHistoryResults>(
      context, ActivityHistoryPath(membershipType, membershipId, characterId), std::move(params),
      AbsentStatus::Succeeds);
  if (!envelope) return std::unexpected(envelope.error());
  return std::move(envelope->Response.Activities);
}

}  // namespace bungieApi
