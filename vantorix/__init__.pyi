from vantorix._errors import AvatarError as AvatarError
from vantorix._errors import Failed as Failed
from vantorix._errors import InvalidAvatar as InvalidAvatar
from vantorix._errors import NotSupported as NotSupported
from vantorix._open import Avatar as Avatar
from vantorix._open import RenderStats as RenderStats
from vantorix._open import open as open

__version__: str
