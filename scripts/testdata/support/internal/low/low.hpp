/*
 * Declares low(), which is defined as one more than fixture().
 */
#pragma once

int low();
