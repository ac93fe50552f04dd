#pragma once

// Rigid registration between gradient volumes; it holds nothing yet.
class CInterGradientRigidRegistration
{
public:
  CInterGradientRigidRegistration() = default;
  ~CInterGradientRigidRegistration() = default;
};
