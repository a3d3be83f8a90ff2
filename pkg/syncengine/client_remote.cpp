/*
 * Hands the engine's remote operations on to a nimbo client, with arguments, results and errors
 * unchanged. AnyUnder is the exception: it builds a listing request of its own through doRequest,
 * and so has to read, close and parse the response here. No state is changed in this code beyond
 * what the client does itself.
 */
#include "pkg/syncengine/engine.h"

#include "internal/base/json.h"

namespace davevizida::syncengine {

base::Result<nimbo::ContainerInfo> ClientRemote::Container(const base::Context& ctx) {
  return client_->Container(ctx);
}

base::Result<nimbo::Object> ClientRemote::Copy(const base::Context& ctx, std::string_view source,
                                               std::string_view destination) {
  return client_->Copy(ctx, source, destination);
}

base::Error ClientRemote::Delete(const base::Context& ctx, std::string_view name) {
  return client_->Delete(ctx, name);
}

base::Result<nimbo::Download> ClientRemote::Get(const base::Context& ctx, std::string_view name,
                                                int64_t offset, int64_t length) {
  return client_->Get(ctx, name, offset, length);
}

base::WithError<std::vector<nimbo::Object>> ClientRemote::ListAll(const base::Context& ctx,
                                                                  std::string_view prefix) {
  return client_->ListAll(ctx, prefix);
}

base::WithError<nimbo::DirListing> ClientRemote::ListDir(const base::Context& ctx,
                                                         std::string_view prefix) {
  return client_->ListDir(ctx, prefix);
}

base::Result<nimbo::Object> ClientRemote::Put(const base::Context& ctx, std::string_view name,
                                              base::Reader& body, int64_t size,
                                              std::string_view contentType,
                                              const base::Time& modTime) {
  return client_->Put(ctx, name, body, size, contentType, modTime);
}

base::Result<nimbo::Object> ClientRemote::PutDirMarker(const base::Context& ctx,
                                                       std::string_view path) {
  return client_->PutDirMarker(ctx, path);
}

base::Result<nimbo::Object> ClientRemote::Stat(const base::Context& ctx, std::string_view name) {
  return client_->Stat(ctx, name);
}

// Asks for a listing of at most one row, so the cost doesn't grow with the number of objects under
// the prefix. True means that the row came back.
base::Result<bool> ClientRemote::AnyUnder(const base::Context& ctx, std::string_view prefix) {
  nimbo::Client::Call call{.method = "GET", .accepted = {200, 204}};
  call.query["format"] = {"json"};
  call.query["limit"] = {"1"};
  call.query["prefix"] = {std::string(prefix)};
  auto answer = client_->doRequest(ctx, call);
  if (!answer) {
    // A container that doesn't exist has nothing under the prefix, so this is an answer and not a
    // failure.
    if (base::Is(answer.error(), nimbo::ErrNotFound)) return false;
    return base::Fail(answer.error());
  }
  std::unique_ptr<base::Response> response = std::move(*answer);
  // A 204 has no body, and empty text is not valid JSON, so it must be answered before the parsing
  // below.
  if (response->status == 204) {
    response->Close();
    return false;
  }
  auto body = response->ReadAll(64 * 1024);
  // Closing comes before the check of body, so a failed read also releases the response. The read
  // is capped at 64 KiB, plenty for one row.
  response->Close();
  if (!body) return base::Fail(body.error());
  auto rows = base::ParseJson(*body);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "Nimbo storage listing"));
  // JSON that parses but is not an array counts as nothing found.
  return rows->is_array() && !rows->empty();
}

}  // namespace davevizida::syncengine
