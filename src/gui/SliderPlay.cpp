/*
 * Toggle records the slider's state and starts the timer, whose ticks drive Step until it passes
 * the last value and calls Finish.
 */
#include "SliderPlay.h"

#include <QAbstractButton>
#include <QSlider>

SliderPlay::SliderPlay(QSlider* slider, QAbstractButton* button, int intervalMilliseconds,
                       QObject* parent)
    : QObject(parent), m_Slider(slider), m_Button(button)
{
  m_Timer.setInterval(intervalMilliseconds);
  connect(&m_Timer, &QTimer::timeout, this, &SliderPlay::Step);
}

void SliderPlay::Toggle()
{
  if (IsPlaying())
  {
    Stop();
    return;
  }
  m_Remembered = m_Slider->value();
  const bool backward = m_Slider->invertedAppearance();
  m_Next = backward ? m_Slider->maximum() : m_Slider->minimum();
  m_Last = backward ? m_Slider->minimum() : m_Slider->maximum();
  m_Increment = backward ? -1 : 1;
  m_ButtonText = m_Button->text();
  m_Button->setText(QStringLiteral("\u25a0"));
  m_Timer.start();
}

void SliderPlay::Stop()
{
  // Without this, a call while idle would overwrite the button's text with an old or empty
  // m_ButtonText.
  if (!IsPlaying())
    return;
  m_Timer.stop();
  m_Button->setText(m_ButtonText);
}

void SliderPlay::Step()
{
  // One tick after the last value: that value has been drawn.
  if (m_Increment * (m_Next - m_Last) > 0)
  {
    Finish();
    return;
  }
  m_Slider->setValue(m_Next);
  m_Next += m_Increment;
}

void SliderPlay::Finish()
{
  // Stopped first, so whatever reacts to the slider's return already finds IsPlaying() false.
  Stop();
  m_Slider->setValue(m_Remembered);
}
