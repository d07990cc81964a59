#include "app/AppDelegate.h"

void AppDelegate::openEnrollFile()
{
    // To come with the enrollment flow: the open panel for a code file, then adoption.
}

void AppDelegate::requestCode()
{
    // To come with the enrollment flow: the mail to the support mailbox asking for a code.
}
