// Step 2 for an OVA archive or an OVF folder.
#include "run/conversion.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {

VmxData Conversion::readOvfSource() { failIngest("OVF sources: not yet"); }

}  // namespace tarvolin
