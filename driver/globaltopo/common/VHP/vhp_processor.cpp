// CVhpProcessor: the user's choices, the response selection and the choice between virtualiser and down-mix.
#include "globaltopo/common/VHP/vhp_processor.h"

namespace {

struct AngleRow {
    LONG code;
    LONG idFlag0;
    LONG idFlag1;
};
// Angle codes (an index 0 to 3 or the front angle in degrees) to angle ids for response set 0 and 1.
constexpr AngleRow kAngleIds[] = {
    {0, 24, 25}, {25, 24, 25}, {1, 29, 30}, {30, 29, 30}, {2, 34, 35},
    {35, 34, 35}, {3, 39, 40}, {40, 39, 40}, {31, 31, 31},
};

// Canceller index (0 to 4) to degrees.
constexpr LONG kCancellerAngles[] = {5, 10, 15, 20, 30};

constexpr float kCentreWeight = 0.707f;

// The stream channel counts the engine takes.
BOOLEAN EngineTakes(LONG channels) { return channels == 2 || channels == 6 || channels == 8; }

}  // namespace

void MixChannels(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG frames, float scale)
{
    if ((nInCh != 6 && nInCh != 8) || nOutCh < 2) {
        return;
    }
    const float* l = inputs[0];
    const float* r = inputs[1];
    const float* c = inputs[2];
    const float* lfe = inputs[3];
    const float* sl = inputs[4];
    const float* sr = inputs[5];
    for (LONG i = 0; i < frames; ++i) {
        float common = kCentreWeight * c[i] + lfe[i];
        float left = (l[i] + common + sl[i]) / scale;
        float right = (r[i] + common + sr[i]) / scale;
        if (nInCh == 8) {
            left += inputs[6][i] / scale;
            right += inputs[7][i] / scale;
        }
        outputs[0][i] = left;
        outputs[1][i] = right;
    }
}

CVhpProcessor::CVhpProcessor()
    : m_pApp(NULL), m_Mode(0), m_Enable(0), m_SpeakerRoom(VHP_DEFAULT_ROOM_CODE),
      m_HeadphoneRoom(VHP_DEFAULT_ROOM_CODE), m_SpeakerAngle(VHP_DEFAULT_ANGLE_CODE),
      m_HeadphoneAngle(VHP_DEFAULT_ANGLE_CODE), m_CancellerAngle(VHP_DEFAULT_CANCELLER_ANGLE), m_SpeakerFlag(0),
      m_HeadphoneFlag(0), m_Channels(8)
{
    m_pApp = CHeadphoneApp::Create();
    // An application whose engine or frame did not come up is no application: the front down-mixes.
    if (m_pApp != NULL && !m_pApp->IsReady()) {
        CHeadphoneApp::Destroy(m_pApp);
        m_pApp = NULL;
    }
}

CVhpProcessor::~CVhpProcessor()
{
    CHeadphoneApp::Destroy(m_pApp);
    m_pApp = NULL;
}

LONG CVhpProcessor::AngleId(LONG flag, LONG angleCode)
{
    for (const AngleRow& row : kAngleIds) {
        if (row.code == angleCode) {
            return flag == 0 ? row.idFlag0 : row.idFlag1;
        }
    }
    return -1;
}

void CVhpProcessor::Reselect()
{
    if (m_pApp == NULL) {
        return;
    }
    if (m_Mode == 0) {
        m_pApp->Fir().SelectResponses(m_HeadphoneRoom, AngleId(m_HeadphoneFlag, m_HeadphoneAngle));
    } else {
        m_pApp->Fir().SelectResponses(m_SpeakerRoom, AngleId(m_SpeakerFlag, m_SpeakerAngle));
    }
}

void CVhpProcessor::ApplyCanceller()
{
    if (m_pApp != NULL) {
        m_pApp->Fir().SetCanceller(m_Mode != 0 ? m_CancellerAngle : 0);
    }
}

void CVhpProcessor::SetSpeakerMode(LONG mode)
{
    m_Mode = mode;
    ApplyCanceller();
}

void CVhpProcessor::SetCancellerAngle(LONG index)
{
    m_CancellerAngle = index >= 0 && index < static_cast<LONG>(sizeof(kCancellerAngles) / sizeof(kCancellerAngles[0]))
                           ? kCancellerAngles[index]
                           : index;
    ApplyCanceller();
}

// Stores a choice of one set; the engine follows only when that set is the one in use.
void CVhpProcessor::StoreChoice(LONG* member, LONG value, BOOLEAN speakerSet)
{
    *member = value;
    if ((m_Mode != 0) == (speakerSet != 0)) {
        Reselect();
    }
}

void CVhpProcessor::SetHeadphoneRoom(LONG room) { StoreChoice(&m_HeadphoneRoom, room, FALSE); }
void CVhpProcessor::SetHeadphoneAngle(LONG angle) { StoreChoice(&m_HeadphoneAngle, angle, FALSE); }
void CVhpProcessor::SetHeadphoneFlag(LONG flag) { StoreChoice(&m_HeadphoneFlag, flag, FALSE); }
void CVhpProcessor::SetSpeakerRoom(LONG room) { StoreChoice(&m_SpeakerRoom, room, TRUE); }
void CVhpProcessor::SetSpeakerAngle(LONG angle) { StoreChoice(&m_SpeakerAngle, angle, TRUE); }
void CVhpProcessor::SetSpeakerFlag(LONG flag) { StoreChoice(&m_SpeakerFlag, flag, TRUE); }

LONG CVhpProcessor::SetFormat(const WAVEFORMATEX* format)
{
    // The channel count is kept even without an application: the down-mix must read only the planes there are.
    m_Channels = format->nChannels;
    if (m_pApp == NULL) {
        return -1;
    }
    LONG result = m_pApp->SetFormat(static_cast<LONG>(format->nSamplesPerSec), AUDIOAPP_MAX_CHANNELS, m_Channels);
    // A rate the frame cannot convert is reported like a missing application: the stream is down-mixed.
    return m_pApp->IsConfigured() ? result : -1;
}

BOOLEAN CVhpProcessor::Virtualises() const
{
    return m_Enable != 0 && m_pApp != NULL && m_pApp->IsConfigured() && EngineTakes(m_Channels);
}

void CVhpProcessor::Process(float** planes, LONG frames)
{
    if (Virtualises()) {
        m_pApp->ProcessStream(planes, 2, planes, m_Channels, frames);
    } else {
        MixChannels(planes, 2, planes, m_Channels, frames, 2.0f);
    }
}
