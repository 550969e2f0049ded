// The dev backend's router on any request line. Input: the method line, then the target.
#include "FuzzSupport.h"

#include "DevBackendRouter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    FFuzzInput Input(Data, Size);
    const std::string Method = Input.Line();
    const std::string Target = Input.Remaining();
    const FDevBackendRoute Route = RouteDevBackendRequest(Method, Target);
    if (Route.Endpoint != EDevBackendEndpoint::Unknown)
    {
        FUZZ_CHECK(Route.bPathKnown);
    }
    return 0;
}
