/*
 * Packs the pieces of the key into one buffer and reads it back from the start; the decimal must
 * be read before the blob, since each read begins where the last ended.
 */
#include "agent/lang/license/license.h"

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/util/hexa32/hexa32.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::license {

License Parse(std::string_view access_key) {
  io::DataOutputX out;
  for (const std::string& piece : stringutil::Split(access_key, "-")) {
    out.WriteLong(hexa32::ToLong32(piece));
  }
  const Bytes buf = out.ToByteArray();
  io::DataInputX in(buf);
  License license;
  license.pcode = in.ReadDecimal();
  license.secure_key = in.ReadBlob();
  return license;
}

}  // namespace tarvek::agent::license
