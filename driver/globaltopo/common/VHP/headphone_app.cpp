// CHeadphoneApp: the frame around the binaural engine.
#include "globaltopo/common/VHP/headphone_app.h"

#include "platform/rtl.h"

// Formatting at the core rate gives direction 0, no converters and a 512-sample block.
CHeadphoneApp::CHeadphoneApp() : CAudioApp(6, 2, 1.0f) { SetFormat(VHP_CORE_RATE, 6, 2); }

CHeadphoneApp::~CHeadphoneApp() { FreeBuffers(); }

void CHeadphoneApp::Process(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG len)
{
    m_Fir.Process(outputs, nOutCh, inputs, nInCh, len);
}

void CHeadphoneApp::Reset() { m_Fir.Reset(); }

CHeadphoneApp* CHeadphoneApp::Create()
{
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CHeadphoneApp), VHP_POOL_TAG);
    if (memory == NULL) {
        return NULL;
    }
    // The memory is zeroed before the constructor runs in it.
    RtlZeroMemory(memory, sizeof(CHeadphoneApp));
    return ::new (memory) CHeadphoneApp();
}

void CHeadphoneApp::Destroy(CHeadphoneApp* app)
{
    if (app != NULL) {
        // The object was built with placement new in pool memory, so it is destroyed explicitly
        // and the pool freed, rather than deleted.
        app->~CHeadphoneApp();
        ExFreePoolWithTag(app, VHP_POOL_TAG);
    }
}
