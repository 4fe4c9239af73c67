// CHeadphoneApp: the virtualiser's application, the binaural engine run on every core block of the frame.
#pragma once

#include "globaltopo/common/VHP/audio_app.h"
#include "globaltopo/common/VHP/headphone_fir.h"

class CHeadphoneApp final : public CAudioApp {
public:
    // The engine with room size 1, angle id 29 and no canceller; the frame for 6 inputs and 2 outputs at 44100 Hz.
    CHeadphoneApp();
    ~CHeadphoneApp();

    void Process(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG len) override;
    void Reset() override;

    // Whether the engine and the frame both came up.
    BOOLEAN IsReady() const { return m_Fir.IsReady() && IsConfigured(); }
    CHeadphoneFir& Fir() { return m_Fir; }

    // The application in zero-filled non-paged pool ("VHPP"), and back; NULL when the pool is exhausted.
    static CHeadphoneApp* Create();
    static void Destroy(CHeadphoneApp* app);

private:
    CHeadphoneFir m_Fir;
};
