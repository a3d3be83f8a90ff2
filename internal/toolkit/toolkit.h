// The widget kit, whole: widgets, containers, dialogs and the application.
#pragma once

#include "internal/toolkit/app.h"
#include "internal/toolkit/containers.h"
#include "internal/toolkit/dialog.h"
#include "internal/toolkit/testface.h"
#include "internal/toolkit/theme.h"
#include "internal/toolkit/widget.h"
#include "internal/toolkit/widgets.h"
