/*
 * Declares low(), which returns an enumerator converted to int.
 */
#pragma once

int low();
