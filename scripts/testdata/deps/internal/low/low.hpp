/*
 * Declares low(), which high.cpp calls for its own result.
 */
#pragma once

int low();
