/*
 * Supplies the settings reader and progress line which, passed through ProfileZipKind, turn the
 * shared batcher into the profile one.
 */
#include "agent/data/zip_profile_thread.h"

#include <string>
#include <utility>

#include "common/util/ansi/ansi_print.h"

namespace tarvek::agent::data {
namespace {

ZipSettings ProfileSettings(const config::Config& c) {
  return internal::ProfileZipSettings(c, c.TraceZipMaxWaitTime);
}

ZipLine ProfileLine(const ZipProgress& p) {
  // ZipSentText colours its own text, so only the per-batch form needs Green; to_string prints the
  // uint8_t status as a number, not a character.
  std::string code =
      p.summary ? internal::ZipSentText("PROFILE ", p)
                : "PROFILE " + ansi::Green(" status=" + std::to_string(p.status) + ZipFigures(p));
  return ZipLine{.info = true, .code = std::move(code), .text = ""};
}

}  // namespace

const ZipBatcherKind ZipProfileThread::kKind =
    internal::ProfileZipKind("ZipProfileThread", "zip-profile", &ProfileSettings, &ProfileLine,
                             "KX211-13", "Shutdown ZipProfileThread");

}  // namespace tarvek::agent::data
