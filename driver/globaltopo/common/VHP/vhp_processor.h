// CVhpProcessor: the front of the headphone virtualiser, the object the headphone effect node creates, configures
// and runs. It keeps the user's choices (enable, mode, rooms, angle codes, response-set flags, canceller angle),
// turns them into a response selection and a canceller for the engine, and runs each stream either through the
// virtualiser or through a plain down-mix to stereo.
//
// The virtualiser serves 2-, 6- and 8-channel streams at rates its converters handle; every other stream, a
// disabled front and a front whose application could not be made take the down-mix (which leaves 1-, 3-, 4-, 5-
// and 7-channel audio as it is). A plain object in non-paged pool; the effect node serialises every call.
#pragma once

#include "globaltopo/common/VHP/headphone_app.h"
#include "platform/mmreg.h"

inline constexpr LONG VHP_DEFAULT_ROOM_CODE = 1;
inline constexpr LONG VHP_DEFAULT_ANGLE_CODE = 40;
inline constexpr LONG VHP_DEFAULT_CANCELLER_ANGLE = 20;

class CVhpProcessor : public PoolObject {
public:
    CVhpProcessor();
    virtual ~CVhpProcessor();

    void SetEnable(LONG enable) { m_Enable = enable; }
    void SetSpeakerMode(LONG mode);
    void SetCancellerAngle(LONG index);
    void SetHeadphoneRoom(LONG room);
    void SetHeadphoneAngle(LONG angle);
    void SetHeadphoneFlag(LONG flag);
    void SetSpeakerRoom(LONG room);
    void SetSpeakerAngle(LONG angle);
    void SetSpeakerFlag(LONG flag);
    LONG GetSpeakerMode() const { return m_Mode; }
    LONG GetHeadphoneRoom() const { return m_HeadphoneRoom; }
    LONG GetHeadphoneFlag() const { return m_HeadphoneFlag; }
    LONG GetSpeakerRoom() const { return m_SpeakerRoom; }
    LONG GetSpeakerFlag() const { return m_SpeakerFlag; }
    LONG GetCancellerAngle() const { return m_CancellerAngle; }

    // -1 without an application or for a rate the frame cannot convert, else the frame's answer (1).
    LONG SetFormat(const WAVEFORMATEX* format);
    void Process(float** planes, LONG frames);

    // The angle id of an angle code and response-set flag; -1 for a code without one.
    static LONG AngleId(LONG flag, LONG angleCode);

    CHeadphoneApp* GetApplication() const { return m_pApp; }

private:
    void Reselect();
    void StoreChoice(LONG* member, LONG value, BOOLEAN speakerSet);
    void ApplyCanceller();
    BOOLEAN Virtualises() const;

    CHeadphoneApp* m_pApp;
    LONG m_Mode;
    LONG m_Enable;
    LONG m_SpeakerRoom;
    LONG m_HeadphoneRoom;
    LONG m_SpeakerAngle;
    LONG m_HeadphoneAngle;
    LONG m_CancellerAngle;
    LONG m_SpeakerFlag;
    LONG m_HeadphoneFlag;
    LONG m_Channels;
};

// The front's down-mix: 1 and 2 channels stay; 6 and 8 go to stereo at half level,
// left = (L + 0.707 C + LFE + SL + BL) / 2 and right likewise; other counts stay as they are.
void MixChannels(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG frames, float scale);
